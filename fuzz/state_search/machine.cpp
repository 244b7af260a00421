#include "machine.h"

#include <vantor_common.h>
#include <vantor_gearbox.h>

#include <cstring>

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
    }
    return "?";
}

bool Machine::load(const std::string &module_dir, long period_ns, std::string *error) {
    period_ns_ = period_ns;
    halhost::reset();
    halhost::set_log_echo(false);
    if (!halhost::use_contiguous_memory()) {
        *error = "the host refused contiguous HAL memory";
        return false;
    }
    const int result = halhost::load_module("vantor_gearbox", {module_dir}, error);
    if (result != 0) {
        return false;
    }
    if (!memory_.add_module(module_dir + "/vantor_gearbox.so", error)) {
        return false;
    }
    cycle_ = halhost::find_funct("vantor-gearbox");
    if (!cycle_) {
        *error = "no function vantor-gearbox";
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
    hal_at_load_ = halhost::memory_state();
    hal_is_at_load_ = true;
    env_ = Env{};
    save(at_load_);
    // The HAL memory after setup, once, here: every later setup (from a snapshot of the
    // module as loaded) hands out the same addresses.
    step(Event{EV_MACHINE_ON, 0}, 0);
    hal_after_setup_ = halhost::memory_state();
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

bool Machine::shaft_motor_on(int shaft) const {
    static const int index[SHAFTS] = {P_reducer_motor, P_midrange_motor, P_input_stage_motor};
    return *static_cast<volatile bool *>(pins_[index[shaft]].value);
}

bool Machine::any_shaft_motor() const {
    return shaft_motor_on(0) || shaft_motor_on(1) || shaft_motor_on(2);
}

bool Machine::drive_runs() const {
    auto bit = [&](int i) { return *static_cast<volatile bool *>(pins_[i].value); };
    return env_.machine_on && !env_.estop && !bit(P_stop_spindle) &&
           bit(P_spindle_fwd_out) != bit(P_spindle_rev_out);
}

// The drive turns the spindle when it runs with a speed command above standstill (the
// request is its command, as in the simulated machine).
bool Machine::drive_turns() const {
    return drive_runs() && request_classes()[env_.request] > 0.0;
}

std::uint8_t Machine::possible_moves() const {
    auto bit = [&](int i) { return *static_cast<volatile bool *>(pins_[i].value); };
    std::uint8_t moves = 0;
    const bool toward_left = bit(P_reverse_direction);
    for (int s = 0; s < SHAFTS; ++s) {
        if (shaft_motor_on(s) &&
            (toward_left ? env_.shaft[s] > AT_LEFT : env_.shaft[s] < AT_RIGHT)) {
            moves |= static_cast<std::uint8_t>(1u << s);
        }
    }
    const bool runs = drive_turns();
    const std::uint8_t way = bit(P_spindle_rev_out) ? 1 : 0;
    if (runs ? !(env_.spindle == AT_SPEED && env_.reverse == way) : env_.spindle != STANDS) {
        moves |= MOVE_SPINDLE;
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
    // LinuxCNC takes an S word (MDI, a program, M64 for neutral) only with the machine on.
    const auto classes = static_cast<std::uint8_t>(ready ? request_classes().size() : 0);
    for (std::uint8_t c = 0; c < classes; ++c) {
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

void Machine::write_inputs(Io *io) {
    auto set_bit = [&](int i, bool v) {
        *static_cast<volatile bool *>(pins_[i].value) = v;
        if (io != nullptr) {
            io->inputs.emplace_back(pins_[i].name, v ? 1.0 : 0.0);
        }
    };
    const bool estop_in = env_.estop || !env_.machine_on;
    set_bit(P_estop_in, estop_in);
    const bool enable = !estop_in && env_.command != SPINDLE_OFF;
    set_bit(P_spindle_enable, enable);
    set_bit(P_spindle_fwd, env_.command == SPINDLE_FWD);
    set_bit(P_spindle_rev, env_.command == SPINDLE_REV);
    set_bit(P_spindle_stopped, env_.spindle == STANDS);
    const double rpm = request_classes()[env_.request];
    *static_cast<volatile double *>(pins_[P_spindle_speed_in_abs].value) = rpm;
    if (io != nullptr) {
        io->inputs.emplace_back(pins_[P_spindle_speed_in_abs].name, rpm);
    }
    static const int first_sensor[SHAFTS] = {P_reducer_left, P_middle_left, P_input_left};
    for (int s = 0; s < SHAFTS; ++s) {
        const std::uint8_t mask = sensor_mask(env_.shaft[s]);
        for (int k = 0; k < 3; ++k) {
            bool v = (mask & (1u << k)) != 0;  // left 1, right 2, center 4
            const int sensor = s * 3 + k;
            if (env_.fault != 0 && (env_.fault - 1) / 2 == sensor) {
                v = ((env_.fault - 1) & 1) != 0;
            }
            set_bit(first_sensor[s] + k, v);
        }
    }
}

Hazard Machine::step(const Event &event, std::uint8_t moves, Io *io) {
    auto bit = [&](int i) { return *static_cast<volatile bool *>(pins_[i].value); };
    Env &e = env_;
    switch (event.kind) {
        case EV_M3:
            e.command = SPINDLE_FWD;
            break;
        case EV_M4:
            e.command = SPINDLE_REV;
            break;
        case EV_M5:
            e.command = SPINDLE_OFF;
            break;
        case EV_S:
            e.request = event.arg;
            break;
        case EV_ESTOP:
            e.estop = 1;
            e.machine_on = 0;
            e.command = SPINDLE_OFF;
            break;
        case EV_RESET:
            e.estop = 0;
            break;
        case EV_MACHINE_OFF:
            e.machine_on = 0;
            e.command = SPINDLE_OFF;
            break;
        case EV_MACHINE_ON:
            e.machine_on = 1;
            break;
        case EV_FAULT:
            e.fault = static_cast<std::uint8_t>(1 + event.arg);
            break;
        default:
            break;
    }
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
        const std::uint8_t way = bit(P_spindle_rev_out) ? 1 : 0;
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

    write_inputs(io);
    const bool estop_in = bit(P_estop_in);
    cycle_.call(period_ns_);
    halhost::clear_messages();
    if (!estop_in) {
        hal_is_at_load_ = false;
    }

    // The drive's relay: at speed only under the command it reached it with.
    const bool runs = drive_runs();
    const std::uint8_t way = bit(P_spindle_rev_out) ? 1 : 0;
    if (e.spindle == AT_SPEED && (!runs || e.reverse != way)) {
        e.spindle = TURNS;
    }

    Hazard hazard = NO_HAZARD;
    const bool motor = any_shaft_motor();
    if (motor && runs) {
        hazard = DRIVE_WITH_SHAFT_MOTOR;
    } else if (motor && !bit(P_spindle_stopped)) {
        hazard = SHAFT_MOTOR_WHILE_TURNING;
    } else if (estop_in && (motor || bit(P_twitch_cw) || bit(P_twitch_ccw))) {
        hazard = MOTORS_AFTER_ESTOP;
    } else if (bit(P_spindle_at_speed) && e.spindle == AT_SPEED && bit(P_spindle_enable) &&
               request_classes()[e.request] != 0.0) {  // S0 asks for no speed, in any gear
        if (engaged_row() != row_for(request_classes()[e.request])) {
            hazard = AT_SPEED_WRONG_GEAR;
        } else if ((e.reverse != 0) != (e.command == SPINDLE_REV)) {
            hazard = AT_SPEED_WRONG_DIRECTION;
        }
    }
    if (bit(P_estop_out)) {
        if (hazard == NO_HAZARD && e.fault == 0) {
            hazard = FALSE_ESTOP;
        }
        // The latch takes the machine down.
        e.estop = 1;
        e.machine_on = 0;
        e.command = SPINDLE_OFF;
    }
    return hazard;
}

bool Machine::goal() const {
    auto bit = [&](int i) { return *static_cast<volatile bool *>(pins_[i].value); };
    const double rpm = request_classes()[env_.request];
    const int want = row_for(rpm);
    if (bit(P_start_gear_shift) || any_shaft_motor() || env_.estop || !env_.machine_on) {
        return false;
    }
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
    for (const auto &p : pins_) {
        if (!p.input) {
            list.emplace_back(p.name, p.is_float
                                          ? *static_cast<volatile double *>(p.value)
                                          : (*static_cast<volatile bool *>(p.value) ? 1.0 : 0.0));
        }
    }
    return list;
}

}  // namespace state_search
