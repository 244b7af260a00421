// The machine the bounded state search runs, loaded unchanged into our host, with
// abstract plants around it and an operator who may act at any cycle. Two machines:
//
// - The gearbox alone: the search writes its inputs as motion and the interlock would.
// - The machine's logic: the gearbox, the lubrication, the interlock component and
//   LinuxCNC's e-stop latch, netted as the machine's HAL files (gearbox.hal,
//   machine-logic.hal) net them and called in the servo thread's order; the search is
//   motion, the I/O controller and the field around them.
//
// The plants and the operator:
// - Shafts: each stands at one of five places (left, between left and center, center,
//   between center and right, right) and moves one place per step its motor runs, after
//   any number of cycles: a step may move it or not.
// - Spindle: stands, turns or is at speed (the drive's speed-reached relay), in a
//   direction; it runs up while the drive runs and coasts down while it does not, one
//   stage per step, after any delay. A new speed or direction command ends at-speed.
// - The pressure switch closes and opens at any time until the lubrication is done (with
//   the pump, or late after it stopped), and opens after any delay after that.
// - The axes: a feed move or a jog starts at the operator's word and ends after any delay;
//   the feed hold pauses a feed and stops a jog, the axes slowing to rest after any
//   delay, and a jog does not start under it. Abort ends the move and stops the spindle.
// - Operator: M3, M4, M5, S words in classes (every gear row, neutral, the range threshold
//   and the clamp's edges), neutral asked for (M64) and withdrawn (M65), e-stop and reset,
//   machine off and on. As in LinuxCNC, motion drops the spindle and the move at e-stop
//   and machine off and takes commands only with the machine on; the request is 0 from
//   power-up until the first S word.
// - Faults: at most one shaft sensor stuck at a value, from any moment on.
//
// One step: at most one operator event, any set of the plant moves the outputs allow,
// then one cycle. The hazards are checked after every cycle.
//
// An explicit search needs every state variable bounded: the interlock's timers stop at
// their limits, and the search sets its time limits short (Config).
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
    std::uint8_t estop = 0;  // LinuxCNC is in e-stop (the gearbox alone: the latch holds)
    std::uint8_t command = SPINDLE_OFF;
    std::uint8_t request = 0;  // index into request_classes()
    std::uint8_t fault = 0;    // 0: none; else 1 + sensor * 2 + stuck value
    // The machine's logic only:
    std::uint8_t neutral = 0;      // M64: neutral asked for
    std::uint8_t motion = 0;       // Motion
    std::uint8_t axes_moving = 0;  // the axes move (a move runs, or slows under the hold)
    std::uint8_t pressure = 0;     // the pressure switch is closed
    std::uint8_t start_given = 0;  // a start command given while nothing prevented it
    // The pump asked for without a break since machine on, in cycles, up to one more than
    // the pressure's time limit: there it stays, no oil in time, until machine off.
    std::uint8_t pump_cycles = 0;
    std::uint8_t start_without_oil = 0;  // a start command given after that, not yet oiled
    bool operator==(const Env &) const = default;
};

enum Motion : std::uint8_t { AXES_IDLE, FEED_MOVE, JOG };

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
    EV_NEUTRAL_ON,
    EV_NEUTRAL_OFF,
    EV_FEED,
    EV_JOG,
    EV_ABORT,
};
struct Event {
    std::uint8_t kind = EV_NONE;
    std::uint8_t arg = 0;
};
std::string describe(const Event &event);

// Plant moves of one step, as bits: one per shaft, the spindle, the pressure switch and
// the axes: their move ends, or under the feed hold they come to rest.
constexpr std::uint8_t MOVE_SPINDLE = 1u << SHAFTS;
constexpr std::uint8_t MOVE_PRESSURE = 1u << (SHAFTS + 1);
constexpr std::uint8_t MOVE_AXES_STOP = 1u << (SHAFTS + 2);

enum Hazard : std::uint8_t {
    NO_HAZARD,
    DRIVE_WITH_SHAFT_MOTOR,  // the drive runs while a shaft motor runs
    SHAFT_MOTOR_WHILE_TURNING,
    AT_SPEED_WRONG_GEAR,  // at speed reported in a gear other than the request's
    AT_SPEED_WRONG_DIRECTION,
    MOTORS_AFTER_ESTOP,  // a shaft motor or the twitch on with estop-in held
    FALSE_ESTOP,         // the module's own e-stop request with no fault
    FEED_IN_SHIFT,       // the feed not held while a shift is decided or under way
    FEED_NOT_AT_SPEED,   // the feed not held while the spindle is on and not at speed
    AXES_MOVE_IN_SHIFT,  // the axes move while a shaft motor or the twitch runs
    START_BY_ITSELF,     // the drive runs with no start command since it was stopped
    PUMP_AFTER_LIMIT,    // the pump runs on without pressure past its time limit
    START_WITHOUT_OIL,   // a start given after no oil came in time runs the drive unoiled
};
const char *hazard_name(Hazard hazard);

// The inputs written in one cycle, for traces: the halsim command that writes each
// (setp PIN or sets SIGNAL) and its value.
struct Io {
    std::vector<std::pair<std::string, double>> inputs;
};

// What is loaded and how the search sets it.
struct Config {
    std::vector<std::string> module_dirs;  // looked in, in turn, for each module
    std::string machine_dir;  // with the HAL files: the machine's logic; empty: the gearbox
    long period_ns = 100000000;
    // The interlock's time limits, s: short, so that the timers have few values, and long
    // enough for a shift of the abstract plants when they follow their outputs.
    double motor_timeout_s = 1.0;
    double shift_timeout_s = 3.0;
    double start_timeout_s = 0.1;
    double pressure_timeout_s = 0.3;
};

class Machine {
public:
    bool load(const Config &config, std::string *error);

    long period_ns() const { return config_.period_ns; }
    bool with_interlock() const { return !config_.machine_dir.empty(); }
    const Config &config() const { return config_; }

    // The module as loaded (no cycle run yet), with the plant and the operator as given.
    void power_up(const Env &env);

    // Saves the module's state and the env into a snapshot, and puts one back.
    void save(std::vector<std::uint8_t> &out) const;
    void restore(const std::vector<std::uint8_t> &snapshot);
    void restore(const std::uint8_t *snapshot, std::size_t size);

    const Env &env() const { return env_; }
    std::size_t snapshot_bytes() const { return at_load_.size(); }

    // The operator events that change something now (faults only when allowed and none yet).
    void events(bool faults, bool cooperative, std::vector<Event> &out) const;
    // The plant moves the outputs allow now, as a mask of MOVE_* bits.
    std::uint8_t possible_moves() const;

    // One step; returns the hazard it shows (NO_HAZARD when none). io, when given, gets
    // the inputs written.
    Hazard step(const Event &event, std::uint8_t moves, Io *io = nullptr);

    // In the requested gear (or neutral, asked for by a request below 0 or by M64) and,
    // for a gear, at speed in the commanded way, the feed allowed; for a request of 0
    // (S0), idle.
    bool goal() const;
    bool faulted() const { return env_.fault != 0; }
    // The interlock asks for a new start command (M5, then M3 or M4).
    bool restart_needed() const;
    // The interlock holds the spindle for lubrication.
    bool lube_held() const;

    // The output pins by name with their values now (the modules' own, for the traces).
    std::vector<std::pair<std::string, double>> outputs() const;

private:
    bool load_modules(std::string *error);
    bool net_machine_files(std::string *error);
    void write_inputs(const Event &event, Io *io);
    void run_cycle();
    bool drive_runs() const;
    bool drive_turns() const;
    bool drive_reverse() const;
    bool shaft_motor_on(int shaft) const;
    bool any_shaft_motor() const;
    bool bit(int pin) const;
    int engaged_row() const;  // from the true shaft places; -1 none, 0 neutral
    double request_rpm() const;
    bool truly_at_speed() const;
    bool oil_overdue() const;

    Config config_;
    ModuleMemory memory_;
    std::vector<halhost::Funct> thread_;  // the servo thread's functions, in order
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
    std::vector<PinRef> pins_;  // the gearbox's, in its table's order
    // The machine's logic: the signals the search writes, by its own index (see Wire),
    // and the interlock's and the latch's outputs it reads.
    struct WireRef {
        std::string signal;
        volatile void *value;
        bool is_float;
    };
    std::vector<WireRef> wires_;
    std::vector<volatile bool *> reads_;
    std::vector<std::uint8_t> at_load_;  // the snapshot right after loading
    void *interlock_record_ = nullptr;   // the interlock's g_interlock, when found
};

}  // namespace state_search
