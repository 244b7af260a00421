// The machine the bounded state search runs: the gearbox module, loaded unchanged into our
// host, with abstract plants around it and an operator who may act at any cycle.
//
// - Shafts: each stands at one of five places (left, between left and center, center,
//   between center and right, right) and moves one place per step its motor runs, after
//   any number of cycles: a step may move it or not.
// - Spindle: stands, turns or is at speed (the drive's speed-reached relay), in a
//   direction; it runs up while the drive runs and coasts down while it does not, one
//   stage per step, after any delay. A new speed or direction command ends at-speed.
// - Operator: M3, M4, M5, S words in classes (every gear row, neutral, the range threshold
//   and the clamp's edges), e-stop and reset, machine off and on. As in LinuxCNC, motion
//   drops the spindle command at e-stop and machine off, and takes M3, M4 and S words only
//   with the machine on; the request is 0 from power-up until the first S word.
// - Faults: at most one shaft sensor stuck at a value, from any moment on.
//
// One step: at most one operator event, any set of the plant moves the outputs allow,
// then one cycle of the module. The hazards are checked after every cycle.
//
// The interlock component joins here: loaded into the same host (load()), its image
// added to memory_ (its state is one file-level record, saved with the gearbox's), its
// pins netted to the gearbox's as the machine's HAL files net them, and its two functions
// called around the gearbox's in step(), in the servo thread's order. The operator's
// events then reach the interlock's motion inputs instead of the gearbox's, the plants
// run on its drive outputs, and the hazards gain the feed hold and a start by itself.
// An explicit search needs every state variable bounded: a timer that counts on past its
// limit makes the state space infinite, so the interlock's timers must stop at their limit
// (with the limits, set short through their pins, fixed for the search).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "module_memory.h"

namespace state_search {

enum Place : std::uint8_t { AT_LEFT, LEFT_GAP, AT_CENTER, RIGHT_GAP, AT_RIGHT, PLACES };
enum Spin : std::uint8_t { STANDS, TURNS, AT_SPEED };
enum Command : std::uint8_t { SPINDLE_OFF, SPINDLE_FWD, SPINDLE_REV };
constexpr int SHAFTS = 3;  // backgear, midrange, input stage (the plant's order)

// The S word classes, in rpm: neutral as the machine sends it and as 0, the clamp's lower
// edge, the slow range, the range threshold, every gear row, and above the table.
const std::vector<double> &request_classes();

// The abstract world around the module; with the module's memory it is the state.
struct Env {
    std::array<std::uint8_t, SHAFTS> shaft{};  // Place
    std::uint8_t spindle = STANDS;             // Spin
    std::uint8_t reverse = 0;                  // the way the spindle turns (1: reverse)
    std::uint8_t machine_on = 0;
    std::uint8_t estop = 0;  // the e-stop latch holds
    std::uint8_t command = SPINDLE_OFF;
    std::uint8_t request = 0;  // index into request_classes()
    std::uint8_t fault = 0;    // 0: none; else 1 + sensor * 2 + stuck value
    bool operator==(const Env &) const = default;
};

// Operator events and faults. NONE is a step without one.
enum EventKind : std::uint8_t {
    EV_NONE,
    EV_M3,
    EV_M4,
    EV_M5,
    EV_S,  // arg: the class
    EV_ESTOP,
    EV_RESET,
    EV_MACHINE_OFF,
    EV_MACHINE_ON,
    EV_FAULT,  // arg: sensor * 2 + stuck value
};
struct Event {
    std::uint8_t kind = EV_NONE;
    std::uint8_t arg = 0;
};
std::string describe(const Event &event);

// Plant moves of one step, as bits: one per shaft, and the spindle.
constexpr std::uint8_t MOVE_SPINDLE = 1u << SHAFTS;

enum Hazard : std::uint8_t {
    NO_HAZARD,
    DRIVE_WITH_SHAFT_MOTOR,  // the drive runs while a shaft motor runs
    SHAFT_MOTOR_WHILE_TURNING,
    AT_SPEED_WRONG_GEAR,  // at speed reported in a gear other than the request's
    AT_SPEED_WRONG_DIRECTION,
    MOTORS_AFTER_ESTOP,  // a shaft motor or the twitch on with estop-in held
    FALSE_ESTOP,         // the module's own e-stop request with no fault
};
const char *hazard_name(Hazard hazard);

// The module's inputs and outputs of one cycle, for traces.
struct Io {
    std::vector<std::pair<std::string, double>> inputs;  // pin, value, as written
};

class Machine {
public:
    // Loads the gearbox from module_dir into a fresh host with contiguous HAL memory.
    bool load(const std::string &module_dir, long period_ns, std::string *error);

    long period_ns() const { return period_ns_; }

    // The module as loaded (no cycle run yet), with the plant and the operator as given.
    void power_up(const Env &env);

    // Saves the module's state and the env into a snapshot, and puts one back.
    void save(std::vector<std::uint8_t> &out) const;
    void restore(const std::vector<std::uint8_t> &snapshot);
    void restore(const std::uint8_t *snapshot, std::size_t size);

    const Env &env() const { return env_; }

    // The operator events that change something now (faults only when allowed and none yet).
    void events(bool faults, bool cooperative, std::vector<Event> &out) const;
    // The plant moves the outputs allow now, as a mask of MOVE_* bits.
    std::uint8_t possible_moves() const;

    // One step; returns the hazard it shows (NO_HAZARD when none). io, when given, gets
    // the inputs written to the module.
    Hazard step(const Event &event, std::uint8_t moves, Io *io = nullptr);

    // In the requested gear (or neutral, asked for by a request below 0) and, for a gear,
    // at speed in the commanded way; for a request of 0 (S0), idle.
    bool goal() const;
    bool faulted() const { return env_.fault != 0; }

    // The module's output pins by name with their values now.
    std::vector<std::pair<std::string, double>> outputs() const;

private:
    void write_inputs(Io *io);
    bool drive_runs() const;
    bool drive_turns() const;
    bool shaft_motor_on(int shaft) const;
    bool any_shaft_motor() const;
    int engaged_row() const;  // from the true shaft places; -1 none, 0 neutral

    long period_ns_ = 0;
    ModuleMemory memory_;
    halhost::Funct cycle_;
    halhost::MemoryState hal_at_load_;
    halhost::MemoryState hal_after_setup_;
    bool hal_is_at_load_ = true;
    Env env_;
    struct PinRef {
        std::string name;
        volatile void *value;
        bool is_float;
        bool input;
    };
    std::vector<PinRef> pins_;
    std::vector<std::uint8_t> at_load_;  // the snapshot right after loading
};

}  // namespace state_search
