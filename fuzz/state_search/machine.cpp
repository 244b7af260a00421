#include "machine.h"

#include <vantor_common.h>
#include <vantor_gearbox.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "interlock_record.h"

namespace state_search {
namespace {

constexpr const char *prefix = "vantor-gearbox.";
// The shafts' sensor pins in the plant's order (left, right, center per shaft).
constexpr const char *sensor_pins[SHAFTS][3] = {{"reducer-left", "reducer-right", "reducer-center"},
                                                {"middle-left", "middle-right", "middle-center"},
                                                {"input-left", "input-right", "input-center"}};

enum PinIndex : int {
#define SEARCH_PIN_INDEX(record, field, type, dir, start, description) P_##field,
    VANTOR_GEARBOX_PINS(SEARCH_PIN_INDEX)
#undef SEARCH_PIN_INDEX
        P_COUNT
};

std::uint8_t sensor_mask(std::uint8_t place) {
    switch (place) {
        case AT_LEFT:
            return SHAFT_LEFT;
        case AT_CENTER:
            return SHAFT_CENTER;
        case AT_RIGHT:
            return SHAFT_RIGHT;
        default:
            return 0;
    }
}

}  // namespace

const std::vector<double> &request_classes() {
    static const std::vector<double> classes = [] {
        std::vector<double> c = {-1.0, 0.0, 1e-7, 50.0, 99.0};
        for (int row = 1; row < GEAR_COUNT; ++row) {
            c.push_back(vantor_gears[row].key);
        }
        c.push_back(99999.0);
        return c;
    }();
    return classes;
}

std::string describe(const Event &e) {
    switch (e.kind) {
        case EV_NONE:
            return "";
        case EV_M3:
            return "M3";
        case EV_M4:
            return "M4";
        case EV_M5:
            return "M5";
        case EV_S: {
            char text[32];
            std::snprintf(text, sizeof text, "S%g", request_classes()[e.arg]);
            return text;
        }
        case EV_ESTOP:
            return "e-stop";
        case EV_RESET:
            return "e-stop reset";
        case EV_MACHINE_OFF:
            return "machine off";
        case EV_MACHINE_ON:
            return "machine on";
        case EV_NEUTRAL_ON:
            return "M64 (neutral)";
        case EV_NEUTRAL_OFF:
            return "M65 (no neutral)";
        case EV_FEED:
            return "a feed move starts";
        case EV_JOG:
            return "a jog starts";
        case EV_ABORT:
            return "abort";
        case EV_FAULT: {
            const int sensor = e.arg / 2;
            return std::string(sensor_pins[sensor / 3][sensor % 3]) + " stuck " +
                   ((e.arg & 1) != 0 ? "TRUE" : "FALSE");
        }
        default:
            return "?";
    }
}

const char *hazard_name(Hazard hazard) {
    switch (hazard) {
        case NO_HAZARD:
            return "none";
        case DRIVE_WITH_SHAFT_MOTOR:
            return "the drive runs while a shaft motor runs";
        case SHAFT_MOTOR_WHILE_TURNING:
            return "a shaft motor runs while the spindle turns";
        case AT_SPEED_WRONG_GEAR:
            return "at speed in a gear other than the request's";
        case AT_SPEED_WRONG_DIRECTION:
            return "at speed against the commanded direction";
        case MOTORS_AFTER_ESTOP:
            return "a shaft motor or the twitch on in an e-stop or with the machine off";
        case FALSE_ESTOP:
            return "the gearbox's own e-stop request with no fault";
        case FEED_IN_SHIFT:
            return "the feed not held while a shift is decided or under way";
        case FEED_NOT_AT_SPEED:
            return "the feed not held while the spindle is on and not at speed";
        case AXES_MOVE_IN_SHIFT:
            return "the axes move while a shaft motor or the twitch runs";
        case START_BY_ITSELF:
            return "the drive runs with no start command since it was stopped";
        case PUMP_AFTER_LIMIT:
            return "the lubrication pump runs on without pressure past its time limit";
        case START_WITHOUT_OIL:
            return "a start given after no oil came in time runs the drive before it is oiled";
    }
    return "?";
}

namespace {

constexpr const char *linuxcnc_modules = "/usr/lib/linuxcnc/modules";

// The signals the search writes in the machine's logic (motion, the I/O controller, the
// plants, the field), by index; and the outputs it reads besides the gearbox's.
enum Wire : int {
    W_MACHINE_ON,
    W_SPINDLE_ON,
    W_CMD_FWD,
    W_CMD_REV,
    W_SPEED_CMD,
    W_NEUTRAL,
    W_AXES_VELOCITY,
    W_JOG,
    W_USER_OK,
    W_RESET,
    W_COMMANDED,
    W_STANDSTILL,
    W_DRIVE_AT_SPEED,
    W_PRESSURE,
    W_SENSOR,  // nine: the gearbox's sensor pins in its table's order
    W_COUNT = W_SENSOR + 9
};
constexpr const char *wire_signals[W_SENSOR] = {
    "machine-is-on",     "spindle-on",      "spindle-cmd-fwd",   "spindle-cmd-rev",
    "spindle-speed-cmd", "neutral-request", "axes-velocity",     "jog-active",
    "estop-user-ok",     "estop-reset",     "spindle-commanded", "spindle-standstill",
    "drive-at-speed",    "lube-pressure"};
// The field held healthy, as the simulated machine holds it.
constexpr std::pair<const char *, double> healthy_field[] = {
    {"estop-chain-ok", 1}, {"drive-ready", 1}, {"card-packet-errors", 0}, {"sserial-run-state", 3}};

enum Read : int {
    R_DRIVE_FWD,
    R_DRIVE_REV,
    R_FEED_HOLD,
    R_AT_SPEED,
    R_LUBE_HOLD,
    R_LUBE_PUMP,
    R_RESTART_NEEDED,
    R_LATCH_OK,
    R_LUBE_REQUEST,
    R_LUBE_DONE,
    R_COUNT
};
constexpr const char *read_pins[] = {
    "vantor-interlock.drive-fwd",      "vantor-interlock.drive-rev",
    "vantor-interlock.feed-hold",      "vantor-interlock.spindle-at-speed",
    "vantor-interlock.lube-hold",      "vantor-interlock.lube-pump",
    "vantor-interlock.restart-needed", "estop-latch.ok-out",
    "lubrication-ostrel.lub-out",      "lubrication-ostrel.last-machine-enable"};

std::string module_path(const std::vector<std::string> &dirs, const std::string &name) {
    for (const auto &dir : dirs) {
        const std::string path = dir + "/" + name + ".so";
        if (FILE *f = std::fopen(path.c_str(), "rb")) {
            std::fclose(f);
            return path;
        }
    }
    return {};
}

// The request the gearbox gets from a speed command, as the machine clamps it (the
// interlock's speed-min and speed-max; not above 1e-6 rpm is 0).
constexpr double SPEED_MIN_RPM = 50.0;
constexpr double SPEED_MAX_RPM = 4000.0;
double clamped(double rpm) {
    if (!(rpm > 1e-6)) {
        return 0.0;
    }
    return std::min(std::max(rpm, SPEED_MIN_RPM), SPEED_MAX_RPM);
}

}  // namespace

bool Machine::load_modules(std::string *error) {
    std::vector<std::string> dirs = config_.module_dirs;
    dirs.emplace_back(linuxcnc_modules);
    struct Module {
        const char *name;
        std::vector<std::string> args;
    };
    std::vector<Module> modules = {{"vantor_gearbox", {}}};
    if (with_interlock()) {
        modules.push_back({"lubrication_ostrel", {}});
        modules.push_back({"vantor_interlock", {}});
        modules.push_back({"estop_latch", {"names=estop-latch"}});
    }
    for (const auto &m : modules) {
        const std::string path = module_path(dirs, m.name);
        if (path.empty()) {
            *error = std::string("no ") + m.name + ".so in the module folders";
            return false;
        }
        if (halhost::load_module(m.name, dirs, error, m.args) != 0) {
            return false;
        }
        if (!memory_.add_module(path, error)) {
            return false;
        }
        if (std::strcmp(m.name, "vantor_interlock") == 0) {
            interlock_record_ = ModuleMemory::symbol(path, "g_interlock");
        }
    }
    const char *order[] = {"vantor-interlock.before-gearbox", "vantor-gearbox",
                           "lubrication-ostrel", "vantor-interlock.after-gearbox", "estop-latch"};
    thread_.clear();
    for (const char *name : order) {
        if (!with_interlock() && std::strcmp(name, "vantor-gearbox") != 0) {
            continue;
        }
        thread_.push_back(halhost::find_funct(name));
        if (!thread_.back()) {
            *error = std::string("no function ") + name;
            return false;
        }
    }
    return true;
}

// Every net line of the machine's gearbox.hal and machine-logic.hal, as halcmd makes it.
bool Machine::net_machine_files(std::string *error) {
    for (const char *file : {"gearbox.hal", "machine-logic.hal"}) {
        const std::string path = config_.machine_dir + "/" + file;
        std::ifstream in(path);
        if (!in) {
            *error = "cannot read " + path;
            return false;
        }
        std::string line;
        while (std::getline(in, line)) {
            line = line.substr(0, line.find('#'));
            std::istringstream words(line);
            std::string command;
            std::string signal;
            if (!(words >> command) || command != "net" || !(words >> signal)) {
                continue;
            }
            std::string pin;
            while (words >> pin) {
                if (!halhost::find_signal(signal)) {
                    const halhost::Pin first = halhost::find_pin(pin);
                    if (!first || halhost::new_signal(signal, first.type()) != 0) {
                        *error = path + ": cannot make the signal " + signal + " for " + pin;
                        return false;
                    }
                }
                if (halhost::link(pin, signal) != 0) {
                    *error = path + ": " + halhost::last_error();
                    return false;
                }
            }
        }
    }
    auto address = [&](const std::string &signal) -> volatile void * {
        const halhost::Signal s = halhost::find_signal(signal);
        if (!s || s.pins().empty()) {
            return nullptr;
        }
        return halhost::find_pin(s.pins().front()).value_address();
    };
    wires_.clear();
    for (int w = 0; w < W_COUNT; ++w) {
        std::string signal;
        if (w < W_SENSOR) {
            signal = wire_signals[w];
        } else {
            static const int sensor_pin[9] = {P_reducer_left, P_reducer_right, P_reducer_center,
                                              P_middle_left,  P_middle_right,  P_middle_center,
                                              P_input_left,   P_input_right,   P_input_center};
            signal = halhost::find_pin(prefix + pins_[sensor_pin[w - W_SENSOR]].name).signal();
        }
        volatile void *value = address(signal);
        if (value == nullptr) {
            *error = "the machine's HAL files net no signal " + signal;
            return false;
        }
        wires_.push_back(
            WireRef{signal, value, halhost::find_signal(signal).type() == halhost::PinType::Float});
    }
    for (const auto &[signal, value] : healthy_field) {
        const halhost::Signal s = halhost::find_signal(signal);
        if (!s) {
            *error = std::string("the machine's HAL files net no signal ") + signal;
            return false;
        }
        s.set(value);
    }
    static_assert(std::size(read_pins) == R_COUNT, "one pin per read");
    reads_.clear();
    for (const char *name : read_pins) {
        const halhost::Pin pin = halhost::find_pin(name);
        if (!pin) {
            *error = std::string("no pin ") + name;
            return false;
        }
        reads_.push_back(static_cast<volatile bool *>(pin.value_address()));
    }
    const std::pair<const char *, double> limits[] = {
        {"speed-min", SPEED_MIN_RPM},
        {"speed-max", SPEED_MAX_RPM},
        {"motor-timeout", config_.motor_timeout_s},
        {"shift-timeout", config_.shift_timeout_s},
        {"start-timeout", config_.start_timeout_s},
        {"pressure-timeout", config_.pressure_timeout_s}};
    for (const auto &[name, value] : limits) {
        const halhost::Pin pin = halhost::find_pin(std::string("vantor-interlock.") + name);
        if (!pin) {
            *error = std::string("no pin vantor-interlock.") + name;
            return false;
        }
        pin.set(value);
    }
    return true;
}

bool Machine::load(const Config &config, std::string *error) {
    config_ = config;
    halhost::reset();
    halhost::set_log_echo(false);
    if (!halhost::use_contiguous_memory()) {
        *error = "the host refused contiguous HAL memory";
        return false;
    }
    if (!load_modules(error)) {
        return false;
    }
    pins_.clear();
#define SEARCH_PIN_REF(record, field, type, dir, start, description)                        \
    {                                                                                       \
        std::string name = #field;                                                          \
        for (char &c : name) {                                                              \
            c = c == '_' ? '-' : c;                                                         \
        }                                                                                   \
        const halhost::Pin pin = halhost::find_pin(prefix + name);                          \
        pins_.push_back(PinRef{name, pin.value_address(), std::strcmp(#type, "float") == 0, \
                               std::strcmp(#dir, "IN") == 0});                              \
    }
    VANTOR_GEARBOX_PINS(SEARCH_PIN_REF)
#undef SEARCH_PIN_REF
    if (with_interlock()) {
        if (!net_machine_files(error)) {
            return false;
        }
        // The nets moved the pins' cells to their signals.
        for (auto &p : pins_) {
            p.value = halhost::find_pin(prefix + p.name).value_address();
        }
    }
    hal_at_load_ = halhost::memory_state();
    hal_is_at_load_ = true;
    env_ = Env{};
    save(at_load_);
    // The HAL memory after setup, once, here: every later setup (from a snapshot of the
    // module as loaded) hands out the same addresses.
    if (with_interlock()) {
        step(Event{}, 0);
        step(Event{EV_RESET, 0}, 0);
        step(Event{EV_MACHINE_ON, 0}, 0);
        step(Event{EV_M3, 0}, 0);
        step(Event{}, 0);
    } else {
        step(Event{EV_MACHINE_ON, 0}, 0);
    }
    hal_after_setup_ = halhost::memory_state();
    if (hal_after_setup_.top == hal_at_load_.top) {
        *error = "the gearbox's setup did not run";
        return false;
    }
    restore(at_load_);
    return true;
}

void Machine::power_up(const Env &env) {
    restore(at_load_);
    env_ = env;
}

// A snapshot: the env, one byte saying whether setup has run (which HAL bookkeeping),
// then the module's memory.
void Machine::save(std::vector<std::uint8_t> &out) const {
    static thread_local std::vector<std::uint8_t> memory;
    memory_.save(memory);
    out.resize(sizeof(Env) + 1 + memory.size());
    std::memcpy(out.data(), &env_, sizeof(Env));
    out[sizeof(Env)] = hal_is_at_load_ ? 0 : 1;
    std::memcpy(out.data() + sizeof(Env) + 1, memory.data(), memory.size());
}

void Machine::restore(const std::vector<std::uint8_t> &snapshot) {
    restore(snapshot.data(), snapshot.size());
}

void Machine::restore(const std::uint8_t *snapshot, std::size_t size) {
    (void)size;
    std::memcpy(&env_, snapshot, sizeof(Env));
    const bool after_setup = snapshot[sizeof(Env)] != 0;
    if (after_setup == hal_is_at_load_) {
        halhost::restore_memory_state(after_setup ? hal_after_setup_ : hal_at_load_);
        hal_is_at_load_ = !after_setup;
    }
    const std::size_t top = after_setup ? hal_after_setup_.top : hal_at_load_.top;
    memory_.restore(snapshot + sizeof(Env) + 1, top);
}

bool Machine::bit(int pin) const {
    return *static_cast<volatile bool *>(pins_[pin].value);
}

bool Machine::shaft_motor_on(int shaft) const {
    static const int index[SHAFTS] = {P_reducer_motor, P_midrange_motor, P_input_stage_motor};
    return bit(index[shaft]);
}

bool Machine::any_shaft_motor() const {
    return shaft_motor_on(0) || shaft_motor_on(1) || shaft_motor_on(2);
}

// The drive runs: its run inputs (the interlock's), or for the gearbox alone the
// gearbox's run outputs with the machine on and no stop request.
bool Machine::drive_runs() const {
    if (with_interlock()) {
        return *reads_[R_DRIVE_FWD] != *reads_[R_DRIVE_REV];
    }
    return env_.machine_on && !env_.estop && !bit(P_stop_spindle) &&
           bit(P_spindle_fwd_out) != bit(P_spindle_rev_out);
}

bool Machine::drive_reverse() const {
    return with_interlock() ? *reads_[R_DRIVE_REV] : bit(P_spindle_rev_out);
}

// The drive turns the spindle when it runs with a speed command above standstill (the
// request is its command, as in the simulated machine).
bool Machine::drive_turns() const {
    return drive_runs() && request_rpm() > 0.0;
}

// The speed command the drive and the gearbox get: for the machine's logic motion's,
// 0 with the spindle off, clamped to the machine's range.
double Machine::request_rpm() const {
    const double rpm = request_classes()[env_.request];
    if (!with_interlock()) {
        return rpm;
    }
    return env_.command == SPINDLE_OFF ? 0.0 : clamped(rpm);
}

bool Machine::restart_needed() const {
    return with_interlock() && *reads_[R_RESTART_NEEDED];
}

// The pump has been asked for a cycle longer than the pressure's time limit allows.
bool Machine::oil_overdue() const {
    const double cycles = config_.pressure_timeout_s * 1e9 / static_cast<double>(config_.period_ns);
    return env_.pump_cycles > static_cast<int>(std::ceil(cycles));
}

bool Machine::lube_held() const {
    return with_interlock() && *reads_[R_LUBE_HOLD];
}

std::uint8_t Machine::possible_moves() const {
    std::uint8_t moves = 0;
    const bool toward_left = bit(P_reverse_direction);
    for (int s = 0; s < SHAFTS; ++s) {
        if (shaft_motor_on(s) &&
            (toward_left ? env_.shaft[s] > AT_LEFT : env_.shaft[s] < AT_RIGHT)) {
            moves |= static_cast<std::uint8_t>(1u << s);
        }
    }
    const bool runs = drive_turns();
    const std::uint8_t way = drive_reverse() ? 1 : 0;
    if (runs ? !(env_.spindle == AT_SPEED && env_.reverse == way) : env_.spindle != STANDS) {
        moves |= MOVE_SPINDLE;
    }
    if (with_interlock()) {
        // Until the lubrication is done the switch may close or open at any time (with
        // the pump, or late after it); after that, and with the machine off, it opens.
        const bool enabled = env_.machine_on && !env_.estop;
        if (enabled && !*reads_[R_LUBE_DONE] ? true : env_.pressure != 0) {
            moves |= MOVE_PRESSURE;
        }
        // The move ends; under the hold, moving axes come to rest.
        if (env_.motion != AXES_IDLE && (!*reads_[R_FEED_HOLD] || env_.axes_moving != 0)) {
            moves |= MOVE_AXES_STOP;
        }
    }
    return moves;
}

void Machine::events(bool faults, bool cooperative, std::vector<Event> &out) const {
    out.clear();
    const bool ready = env_.machine_on && !env_.estop;
    if (ready && env_.command != SPINDLE_FWD) {
        out.push_back({EV_M3, 0});
    }
    if (ready && env_.command != SPINDLE_REV) {
        out.push_back({EV_M4, 0});
    }
    if (env_.command != SPINDLE_OFF) {
        out.push_back({EV_M5, 0});
    }
    if (!env_.estop) {
        out.push_back({EV_ESTOP, 0});
    } else {
        out.push_back({EV_RESET, 0});
    }
    if (env_.machine_on) {
        out.push_back({EV_MACHINE_OFF, 0});
    } else if (!env_.estop) {
        out.push_back({EV_MACHINE_ON, 0});
    }
    if (cooperative) {
        return;
    }
    if (with_interlock() && ready) {
        out.push_back({env_.neutral != 0 ? EV_NEUTRAL_OFF : EV_NEUTRAL_ON, 0});
        if (env_.motion == AXES_IDLE) {
            out.push_back({EV_FEED, 0});
            // A jog does not start under the jog inhibit.
            if (!*reads_[R_FEED_HOLD]) {
                out.push_back({EV_JOG, 0});
            }
        }
        if (env_.motion != AXES_IDLE || env_.command != SPINDLE_OFF) {
            out.push_back({EV_ABORT, 0});
        }
    }
    // LinuxCNC takes an S word (MDI, a program, M64 for neutral) only with the machine on;
    // the machine's logic asks for neutral by M64, the gearbox alone by S-1.
    const auto classes = static_cast<std::uint8_t>(ready ? request_classes().size() : 0);
    for (std::uint8_t c = with_interlock() ? 1 : 0; c < classes; ++c) {
        if (c != env_.request) {
            out.push_back({EV_S, c});
        }
    }
    if (faults && env_.fault == 0) {
        for (std::uint8_t f = 0; f < SHAFTS * 3 * 2; ++f) {
            out.push_back({EV_FAULT, f});
        }
    }
}

int Machine::engaged_row() const {
    const std::uint8_t back = sensor_mask(env_.shaft[0]);
    if (back == vantor_gears[0].value) {
        return 0;
    }
    const std::uint32_t mask =
        shaft_masks(sensor_mask(env_.shaft[2]), sensor_mask(env_.shaft[1]), back);
    for (int row = 1; row < GEAR_COUNT; ++row) {
        if (vantor_gears[row].value == mask) {
            return row;
        }
    }
    return -1;
}

namespace {
// The row the gear table gives a request (0 and below: neutral).
int row_for(double rpm) {
    if (!(rpm > 0.0)) {
        return 0;
    }
    const long rounded = static_cast<long>(rpm + 0.5);
    int best = 1;
    for (int row = 2; row < GEAR_COUNT; ++row) {
        const double mid = (vantor_gears[row - 1].key + vantor_gears[row].key) / 2.0;
        if (static_cast<double>(rounded) >= static_cast<long>(mid)) {
            best = row;
        }
    }
    return best;
}
}  // namespace

// The spindle at speed as the machine is: the drive at speed the commanded way in the
// request's gear, or no speed asked for and the spindle standing.
bool Machine::truly_at_speed() const {
    const double rpm = request_rpm();
    if (rpm == 0.0) {
        return env_.spindle == STANDS;
    }
    return env_.spindle == AT_SPEED && (env_.reverse != 0) == (env_.command == SPINDLE_REV) &&
           engaged_row() == row_for(rpm);
}

void Machine::write_inputs(const Event &event, Io *io) {
    auto set_pin = [&](int i, double v) {
        if (pins_[i].is_float) {
            *static_cast<volatile double *>(pins_[i].value) = v;
        } else {
            *static_cast<volatile bool *>(pins_[i].value) = v != 0.0;
        }
        if (io != nullptr) {
            io->inputs.emplace_back("setp vantor-gearbox." + pins_[i].name, v);
        }
    };
    auto set_wire = [&](int w, double v) {
        if (wires_[w].is_float) {
            *static_cast<volatile double *>(wires_[w].value) = v;
        } else {
            *static_cast<volatile bool *>(wires_[w].value) = v != 0.0;
        }
        if (io != nullptr) {
            io->inputs.emplace_back("sets " + wires_[w].signal, v);
        }
    };
    auto sensor = [&](int s, int k) {
        bool v = (sensor_mask(env_.shaft[s]) & (1u << k)) != 0;  // left 1, right 2, center 4
        const int index = s * 3 + k;
        if (env_.fault != 0 && (env_.fault - 1) / 2 == index) {
            v = ((env_.fault - 1) & 1) != 0;
        }
        return v;
    };
    static const int first_sensor[SHAFTS] = {P_reducer_left, P_middle_left, P_input_left};
    if (!with_interlock()) {
        const bool estop_in = env_.estop || !env_.machine_on;
        set_pin(P_estop_in, estop_in);
        set_pin(P_spindle_enable, !estop_in && env_.command != SPINDLE_OFF);
        set_pin(P_spindle_fwd, env_.command == SPINDLE_FWD);
        set_pin(P_spindle_rev, env_.command == SPINDLE_REV);
        set_pin(P_spindle_stopped, env_.spindle == STANDS);
        set_pin(P_spindle_speed_in_abs, request_classes()[env_.request]);
        for (int s = 0; s < SHAFTS; ++s) {
            for (int k = 0; k < 3; ++k) {
                set_pin(first_sensor[s] + k, sensor(s, k));
            }
        }
        return;
    }
    // Motion: enabled with the machine on; spindle.0.on with M3 or M4, forward and
    // reverse by the sign of the speed, which is 0 with the spindle off; the planner's
    // speed while a move runs and the feed hold of the last period did not stop it.
    const bool enabled = env_.machine_on && !env_.estop;
    const bool on = enabled && env_.command != SPINDLE_OFF;
    const double rpm = on ? request_classes()[env_.request] : 0.0;
    set_wire(W_MACHINE_ON, enabled);
    set_wire(W_SPINDLE_ON, on);
    set_wire(W_CMD_FWD, on && env_.command == SPINDLE_FWD && rpm > 0.0);
    set_wire(W_CMD_REV, on && env_.command == SPINDLE_REV && rpm > 0.0);
    set_wire(W_SPEED_CMD, rpm);
    set_wire(W_NEUTRAL, enabled && env_.neutral != 0);
    set_wire(W_AXES_VELOCITY, env_.axes_moving != 0 ? 1.0 : 0.0);
    set_wire(W_JOG, env_.motion == JOG);
    set_wire(W_USER_OK, !env_.estop);
    set_wire(W_RESET, event.kind == EV_RESET);
    set_wire(W_COMMANDED, on);
    set_wire(W_STANDSTILL, env_.spindle == STANDS);
    set_wire(W_DRIVE_AT_SPEED, env_.spindle == AT_SPEED);
    set_wire(W_PRESSURE, env_.pressure != 0);
    for (int s = 0; s < SHAFTS; ++s) {
        for (int k = 0; k < 3; ++k) {
            // The wires follow the gearbox's table: left, right, center per shaft.
            set_wire(W_SENSOR + (first_sensor[s] + k - P_reducer_left), sensor(s, k));
        }
    }
}

void Machine::run_cycle() {
    for (const auto &funct : thread_) {
        funct.call(config_.period_ns);
    }
    halhost::clear_messages();
    // The time since machine on counts only toward the drive's alarm, which needs the
    // drive's ready output open: held closed here, that time is seen by nothing, and kept
    // at 0 it does not make twenty states of every one in the first two seconds.
    if (interlock_record_ != nullptr) {
        forget_power_up_time(interlock_record_);
    }
}

Hazard Machine::step(const Event &event, std::uint8_t moves, Io *io) {
    Env &e = env_;
    const bool stopped_before = e.estop || !e.machine_on;
    switch (event.kind) {
        case EV_M3:
        case EV_M4:
            e.command = event.kind == EV_M3 ? SPINDLE_FWD : SPINDLE_REV;
            // A start command counts when nothing prevents a start: not while the
            // interlock holds the spindle for lubrication.
            e.start_given = e.start_given != 0 || !lube_held();
            if (with_interlock() && oil_overdue() && !*reads_[R_LUBE_DONE]) {
                e.start_without_oil = 1;
            }
            break;
        case EV_M5:
            e.command = SPINDLE_OFF;
            e.start_given = 0;
            break;
        case EV_S:
            e.request = event.arg;
            break;
        case EV_ESTOP:
            e.estop = 1;
            e.machine_on = 0;
            break;
        case EV_RESET:
            e.estop = 0;
            break;
        case EV_MACHINE_OFF:
            e.machine_on = 0;
            break;
        case EV_MACHINE_ON:
            e.machine_on = 1;
            break;
        case EV_FAULT:
            e.fault = static_cast<std::uint8_t>(1 + event.arg);
            break;
        case EV_NEUTRAL_ON:
        case EV_NEUTRAL_OFF:
            e.neutral = event.kind == EV_NEUTRAL_ON ? 1 : 0;
            break;
        case EV_FEED:
            e.motion = FEED_MOVE;
            break;
        case EV_JOG:
            e.motion = JOG;
            break;
        case EV_ABORT:
            e.motion = AXES_IDLE;
            e.command = SPINDLE_OFF;
            e.start_given = 0;
            break;
        default:
            break;
    }
    if (e.estop || !e.machine_on) {
        // Motion drops the spindle and the move.
        e.command = SPINDLE_OFF;
        e.motion = AXES_IDLE;
        e.start_given = 0;
    }
    (void)stopped_before;
    // A new speed or direction command: the drive leaves at-speed.
    if (event.kind == EV_S && e.spindle == AT_SPEED) {
        e.spindle = TURNS;
    }
    // Plant moves under the outputs of the cycle before.
    const bool toward_left = bit(P_reverse_direction);
    for (int s = 0; s < SHAFTS; ++s) {
        if ((moves & (1u << s)) != 0) {
            e.shaft[s] = static_cast<std::uint8_t>(toward_left ? e.shaft[s] - 1 : e.shaft[s] + 1);
        }
    }
    if ((moves & MOVE_SPINDLE) != 0) {
        const bool runs = drive_turns();
        const std::uint8_t way = drive_reverse() ? 1 : 0;
        if (!runs) {
            e.spindle = e.spindle == AT_SPEED ? TURNS : STANDS;
        } else if (e.spindle == STANDS) {
            e.spindle = TURNS;
            e.reverse = way;
        } else if (e.reverse != way) {
            e.spindle = e.spindle == AT_SPEED ? TURNS : STANDS;
        } else {
            e.spindle = AT_SPEED;
        }
    }
    if ((moves & MOVE_PRESSURE) != 0) {
        e.pressure = e.pressure != 0 ? 0 : 1;
    }
    // The axes: a move runs while the feed hold of the last cycle is off; under it they
    // slow to rest (a jog then ends), and a move ends when it is done.
    const bool held = with_interlock() && *reads_[R_FEED_HOLD];
    if ((moves & MOVE_AXES_STOP) != 0) {
        e.axes_moving = 0;
        if (!held || e.motion == JOG) {
            e.motion = AXES_IDLE;
        }
    } else if (e.motion != AXES_IDLE && !held) {
        e.axes_moving = 1;
    }
    if (e.motion == AXES_IDLE) {
        e.axes_moving = 0;
    }

    write_inputs(event, io);
    const bool axes_moved =
        with_interlock() && *static_cast<volatile double *>(wires_[W_AXES_VELOCITY].value) != 0.0;
    const bool estop_in = with_interlock() ? e.estop || !e.machine_on : bit(P_estop_in);
    run_cycle();
    if (!bit(P_estop_in)) {
        hal_is_at_load_ = false;
    }

    // The drive's relay: at speed only under the command it reached it with.
    const bool runs = drive_runs();
    const std::uint8_t way = drive_reverse() ? 1 : 0;
    if (e.spindle == AT_SPEED && (!runs || e.reverse != way)) {
        e.spindle = TURNS;
    }
    if (lube_held()) {
        e.start_given = 0;  // held: the next start needs a new command
    }
    if (with_interlock()) {
        const bool enabled = e.machine_on && !e.estop;
        if (!enabled) {
            e.pump_cycles = 0;
            e.start_without_oil = 0;
        } else if (!oil_overdue()) {
            e.pump_cycles = *reads_[R_LUBE_REQUEST] ? e.pump_cycles + 1 : 0;
        }
        if (*reads_[R_LUBE_DONE]) {
            e.start_without_oil = 0;
        }
    }

    Hazard hazard = NO_HAZARD;
    const bool motor = any_shaft_motor();
    const bool twitch = bit(P_twitch_cw) || bit(P_twitch_ccw);
    const bool at_speed_out = with_interlock() ? *reads_[R_AT_SPEED] : bit(P_spindle_at_speed);
    const bool turning = with_interlock() ? e.spindle != STANDS : !bit(P_spindle_stopped);
    if (motor && runs) {
        hazard = DRIVE_WITH_SHAFT_MOTOR;
    } else if (motor && turning) {
        hazard = SHAFT_MOTOR_WHILE_TURNING;
    } else if (estop_in && (motor || twitch)) {
        hazard = MOTORS_AFTER_ESTOP;
    } else if (with_interlock() && runs && e.start_given == 0) {
        hazard = START_BY_ITSELF;
    } else if (at_speed_out && e.spindle == AT_SPEED && e.command != SPINDLE_OFF &&
               (with_interlock() || bit(P_spindle_enable)) &&
               request_rpm() != 0.0) {  // S0 asks for no speed, in any gear
        if (engaged_row() != row_for(request_rpm())) {
            hazard = AT_SPEED_WRONG_GEAR;
        } else if ((e.reverse != 0) != (e.command == SPINDLE_REV)) {
            hazard = AT_SPEED_WRONG_DIRECTION;
        }
    }
    if (hazard == NO_HAZARD && with_interlock()) {
        const bool feed_hold = *reads_[R_FEED_HOLD];
        // A shift: from its stop request while the spindle still turns, while it runs.
        const bool shift = motor || twitch || bit(P_start_gear_shift) ||
                           (bit(P_stop_spindle) && e.spindle != STANDS && !estop_in);
        if (axes_moved && (motor || twitch)) {
            hazard = AXES_MOVE_IN_SHIFT;
        } else if (!feed_hold && shift) {
            hazard = FEED_IN_SHIFT;
        } else if (!feed_hold && e.command != SPINDLE_OFF && !estop_in && !truly_at_speed()) {
            hazard = FEED_NOT_AT_SPEED;
        } else if (oil_overdue() && *reads_[R_LUBE_PUMP]) {
            hazard = PUMP_AFTER_LIMIT;
        } else if (e.start_without_oil != 0 && runs) {
            hazard = START_WITHOUT_OIL;
        }
    }
    if (bit(P_estop_out) && hazard == NO_HAZARD && e.fault == 0) {
        hazard = FALSE_ESTOP;
    }
    if (with_interlock()) {
        // LinuxCNC follows the latch: no enable from it is an e-stop.
        if (!*reads_[R_LATCH_OK] && !e.estop) {
            e.estop = 1;
            e.machine_on = 0;
            e.command = SPINDLE_OFF;
            e.motion = AXES_IDLE;
            e.axes_moving = 0;
            e.start_given = 0;
        }
    } else if (bit(P_estop_out)) {
        // The latch takes the machine down.
        e.estop = 1;
        e.machine_on = 0;
        e.command = SPINDLE_OFF;
    }
    return hazard;
}

bool Machine::goal() const {
    if (bit(P_start_gear_shift) || any_shaft_motor() || env_.estop || !env_.machine_on) {
        return false;
    }
    if (with_interlock()) {
        if (*reads_[R_FEED_HOLD]) {
            return false;
        }
        if (env_.neutral != 0 && env_.command == SPINDLE_OFF) {
            return engaged_row() == 0;
        }
        return env_.command != SPINDLE_OFF && *reads_[R_AT_SPEED] && truly_at_speed();
    }
    const double rpm = request_classes()[env_.request];
    const int want = row_for(rpm);
    if (rpm == 0.0) {
        return true;  // S0: no speed asked for, and nothing moves
    }
    if (want == 0) {
        return engaged_row() == 0;
    }
    return engaged_row() == want && env_.command != SPINDLE_OFF && env_.spindle == AT_SPEED &&
           (env_.reverse != 0) == (env_.command == SPINDLE_REV) && bit(P_spindle_at_speed) &&
           !bit(P_stop_spindle);
}

std::vector<std::pair<std::string, double>> Machine::outputs() const {
    std::vector<std::pair<std::string, double>> list;
    for (const halhost::Pin &p : halhost::pins()) {
        if (p.dir() == halhost::Dir::Out && !p.by_host() &&
            (p.name().rfind("vantor-", 0) == 0 || p.name().rfind("lubrication-", 0) == 0)) {
            list.emplace_back(p.name(), p.get());
        }
    }
    return list;
}

}  // namespace state_search
