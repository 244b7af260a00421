// The interlock component alone in the host, with the gearbox's, the lubrication's and the
// field's values set by hand: both functions run once per period of 1 ms, in the servo
// thread's order, and the operator's messages are counted. A variable names the folder of
// the module to load, so the same tests run against a build with one rule left out.
#pragma once

#include <gtest/gtest.h>
#include <halhost/host.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace test_support {

class InterlockRig {
public:
    static constexpr long PERIOD_NS = 1000000;

    // Loads the component (from $VANTOR_INTERLOCK_MODULE_DIR when it is set); returns
    // rtapi_app_main's code.
    int load(std::string *error) {
        const char *dir = std::getenv("VANTOR_INTERLOCK_MODULE_DIR");
        const std::string folder = dir != nullptr && *dir != '\0' ? dir : VANTOR_MODULE_DIR;
        const int result = halhost::load_module("vantor_interlock", {folder}, error);
        before_ = halhost::find_funct("vantor-interlock.before-gearbox");
        after_ = halhost::find_funct("vantor-interlock.after-gearbox");
        return result;
    }

    void period(int count = 1, long period_ns = PERIOD_NS) {
        for (int i = 0; i < count; ++i) {
            before_.call(period_ns);
            after_.call(period_ns);
        }
    }

    static halhost::Pin pin(const std::string &field) {
        auto p = halhost::find_pin("vantor-interlock." + field);
        if (!p) {
            ADD_FAILURE() << "no pin vantor-interlock." << field;
        }
        return p;
    }
    static void set(const std::string &field, bool value) { pin(field).set_bit(value); }
    static void set(const std::string &field, double value) { pin(field).set_float(value); }
    static void set(const std::string &field, int value) = delete;
    static void set_u32(const std::string &field, std::uint32_t value) {
        pin(field).set_u32(value);
    }
    static bool bit(const std::string &field) { return pin(field).get_bit(); }
    static double flt(const std::string &field) { return pin(field).get_float(); }

    // How often a message has been printed whose text begins with `head`.
    static int printed(const std::string &head) {
        int count = 0;
        for (const auto &m : halhost::messages()) {
            count += m.text.rfind(head, 0) == 0 ? 1 : 0;
        }
        return count;
    }

    // The sensors of the three shafts: 'L', 'C', 'R', or '-' for between sensors.
    static void shafts(char input, char midrange, char backgear) {
        const struct {
            const char *shaft;
            char at;
        } shown[] = {{"input-stage", input}, {"midrange", midrange}, {"backgear", backgear}};
        for (const auto &s : shown) {
            set(std::string(s.shaft) + "-left", s.at == 'L');
            set(std::string(s.shaft) + "-center", s.at == 'C');
            set(std::string(s.shaft) + "-right", s.at == 'R');
        }
    }

    // The machine on and out of e-stop, the spindle off and standing in the 800 rpm gear,
    // the axes at rest: the usual start of a row.
    void machine_on() {
        set("speed-min", 50.0);
        set("speed-max", 4000.0);
        set("estop-user-ok", true);
        set("estop-ok", true);
        set("spindle-standstill", true);
        shafts('R', 'C', 'L');
        set("gearbox-gear-rpm", 800.0);
        period();
        set("machine-on", true);
        period(10);
    }

    // The gearbox passing M3 S800 to the drive: forward, fast range.
    static void gearbox_runs_forward() {
        set("gearbox-fwd", true);
        set("gearbox-fast", true);
    }

    // M3 S800 given with the machine on: the drive runs forward and the spindle is at speed.
    void running() {
        machine_on();
        set("spindle-speed-cmd", 800.0);
        set("spindle-forward", true);
        set("spindle-on", true);
        gearbox_runs_forward();
        period(20);
        set("spindle-standstill", false);
        set("drive-at-speed", true);
        set("gearbox-at-speed", true);
        period(5);
    }

private:
    halhost::Funct before_;
    halhost::Funct after_;
};

}  // namespace test_support
