// The gearbox, the lubrication module and the interlock brought into each steady mode a benchmark
// measures, shared by the Google Benchmark program and the instruction-count driver.
// Every function starts from a freshly reset host with the module loaded anew.
#pragma once

#include <halhost/host.h>

#include <string>

namespace bench {

enum class GearboxMode {
    Following,             // no shift needed: steps 1 to 11 every cycle
    WaitingForStandstill,  // a shift is needed, the spindle still turns
    Shifting,              // a shaft motor runs toward a target it never reaches
    EstopHeld,             // estop-in held after its rising edge
};

const char *mode_name(GearboxMode mode);
bool mode_from_name(const std::string &name, GearboxMode *mode);

constexpr long period_ns = 1000000;

// Loads a fresh gearbox, runs its setup cycle and the cycles that lead into the mode;
// returns its cycle function. An empty handle (and a message in *error) on failure.
halhost::Funct prepare_gearbox(GearboxMode mode, std::string *error);

// Loads a fresh gearbox with every input at its running value but runs no cycle: the
// next call of the returned function is the setup cycle.
halhost::Funct load_gearbox_for_setup(std::string *error);

// Loads a fresh lubrication module, enabled, pressure reached; returns its cycle.
halhost::Funct prepare_lubrication(std::string *error);

// The interlock's two functions in a steady mode: the spindle at speed in gear, or a
// shift under way (the spindle standing, a shaft motor on and every time limit counting).
enum class InterlockMode { Running, Shifting };
struct InterlockFuncts {
    halhost::Funct before_gearbox;
    halhost::Funct after_gearbox;
};

// Loads a fresh interlock and runs both functions into the mode.
InterlockFuncts prepare_interlock(InterlockMode mode, std::string *error);

// Exports the floor function (bench_floor) for the loaded gearbox instance: the same
// pin reads and writes as a following cycle, with no logic.
halhost::Funct export_floor(const halhost::Funct &gearbox_cycle, std::string *error);

}  // namespace bench
