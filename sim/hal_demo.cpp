// Loads both modules into the host, lists their pins and functions, and runs the
// lubrication module through one machine enable, printing each change of its pins.
#include <halhost/host.h>

#include <cstdio>
#include <string>
#include <vector>

#include "module_dirs.h"

namespace {

// Prints what the host holds at the moment of the call, so the modules must be loaded first.
void list_pins() {
    std::printf("%-10s %-6s %-4s %s\n", "Owner", "Type", "Dir", "Name");
    for (const auto &pin : halhost::pins()) {
        std::printf("%-10d %-6s %-4s %s\n", pin.owner(), halhost::type_name(pin.type()),
                    halhost::dir_name(pin.dir()), pin.name().c_str());
    }
    std::printf("\nExported functions:\n");
    for (const auto &funct : halhost::functs()) {
        std::printf("  %s (owner %d, uses fp %s)\n", funct.name().c_str(), funct.owner(),
                    funct.uses_fp() ? "yes" : "no");
    }
}

}  // namespace

int main(int argc, char **argv) {
    // A folder given as the first argument replaces the default list instead of extending it.
    const std::vector<std::string> dirs =
        argc > 1 ? std::vector<std::string>{argv[1]} : vantor_sim::default_module_dirs();
    std::printf("Module folders, in search order:");
    for (const auto &dir : dirs) {
        std::printf(" %s", dir.c_str());
    }
    std::printf("\n\n");
    for (const char *module : {"vantor_gearbox", "lubrication_ostrel"}) {
        std::string error;
        // The first module that cannot be loaded ends the demo with the host's own error text.
        if (halhost::load_module(module, dirs, &error) != 0) {
            std::fprintf(stderr, "hal-demo: %s\n", error.c_str());
            return 1;
        }
    }
    list_pins();

    // One cycle is one millisecond, so the cycle number below doubles as the time in milliseconds.
    const long period_ns = 1000000;
    halhost::new_thread("servo-thread", period_ns);
    // The thread has to exist before a function can be added to it. The gearbox module is only
    // listed: none of its functions is added, so it does not run.
    halhost::add_funct("lubrication-ostrel", "servo-thread");
    const auto enable = halhost::find_pin("lubrication-ostrel.machine-enable");
    const auto pressure = halhost::find_pin("lubrication-ostrel.lub-pressure-reached");
    const std::vector<halhost::Pin> watched = {
        enable, pressure, halhost::find_pin("lubrication-ostrel.lub-out"),
        halhost::find_pin("lubrication-ostrel.last-machine-enable")};
    // -1 equals neither 0 nor 1, so cycle 0 prints the starting state of all four pins.
    std::vector<int> last(watched.size(), -1);

    std::printf("\nLubrication over one machine enable (1 ms servo thread):\n");
    for (int cycle = 0; cycle < 400; ++cycle) {
        // Expected course: lub-out turns on at cycle 50. At cycle 170 the pressure turns it off
        // and last-machine-enable goes true, then false again at cycle 300 when the machine is
        // disabled. At cycle 320 only the pressure pin changes.
        enable.set_bit(cycle >= 50 && cycle < 300);     // enabled from 50 ms to 300 ms
        pressure.set_bit(cycle >= 170 && cycle < 320);  // pressure 120 ms after the pump
        // Inputs are written before the cycle and all pins read after it, so a cause and its
        // effect are printed with the same time.
        halhost::run_thread("servo-thread", 1);
        for (std::size_t i = 0; i < watched.size(); ++i) {
            const int now = watched[i].get_bit() ? 1 : 0;
            if (now != last[i]) {
                std::printf("  %7.3f s  %-40s %s\n", cycle * 1e-3, watched[i].name().c_str(),
                            now ? "TRUE" : "FALSE");
                last[i] = now;
            }
        }
    }
    halhost::reset();
    return 0;
}
