// A GoogleTest fixture that gives each test a fresh host and loads modules from the
// build's module folder, plus short helpers to read and write pins by name.
#pragma once

#include <gtest/gtest.h>
#include <halhost/host.h>

#include <string>
#include <vector>

namespace test_support {

inline const std::string module_dir = VANTOR_MODULE_DIR;

inline std::string module_path(const std::string &name) {
    return module_dir + "/" + name + ".so";
}

class HostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        halhost::reset();
        halhost::set_log_echo(false);
    }
    void TearDown() override { halhost::reset(); }

    // Loads a module; returns rtapi_app_main's code (or the loader's).
    int load(const std::string &name) {
        load_error.clear();
        return halhost::load_module(name, {module_dir}, &load_error);
    }

    static halhost::Pin pin(const std::string &name) {
        auto p = halhost::find_pin(name);
        if (!p) {
            ADD_FAILURE() << "no pin " << name;
        }
        return p;
    }
    static bool bit(const std::string &name) { return pin(name).get_bit(); }
    static double flt(const std::string &name) { return pin(name).get_float(); }
    static void set(const std::string &name, bool v) { pin(name).set_bit(v); }
    static void set(const std::string &name, double v) { pin(name).set_float(v); }

    // The pins the modules made, in creation order: without the host's timing pins.
    static std::vector<halhost::Pin> module_pins() {
        std::vector<halhost::Pin> list;
        for (const auto &p : halhost::pins()) {
            if (!p.by_host()) {
                list.push_back(p);
            }
        }
        return list;
    }

    // The host calls of one kind, in order, by their detail (names).
    static std::vector<std::string> calls_of(halhost::Op op) {
        std::vector<std::string> list;
        for (const auto &call : halhost::calls()) {
            if (call.op == op) {
                list.push_back(call.detail);
            }
        }
        return list;
    }

    std::string load_error;
};

}  // namespace test_support
