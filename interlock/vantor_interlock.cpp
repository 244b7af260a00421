// The machine's interlocks between motion, the gearbox, the lubrication and the spindle
// drive, as one component with two functions around the gearbox in the servo thread:
// before-gearbox decides what the gearbox is told and asked for from this period's
// motion, iocontrol and field values; after-gearbox decides what follows from the
// gearbox's and the lubrication's outputs (the drive, at-speed, the feed hold, the time
// limits, the faults for the e-stop latch, the pump and the operator's messages).
#include "vantor_interlock.h"

#include <rtapi.h>
#include <rtapi_app.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "module_support.h"
#include "vantor_common.h"

int comp_id;
struct __comp_state *__comp_first_inst;
struct __comp_state *__comp_last_inst;

interlock_state_t g_interlock;

namespace {

using vantor_interlock::Message;
using vantor_interlock::Rule;
using vantor_interlock::with;
namespace il = vantor_interlock;

constexpr const char *component_name = "vantor_interlock";
constexpr const char *hal_prefix = "vantor-interlock";
constexpr unsigned long funct_name_size = 64;

static_assert(sizeof(long) == sizeof(std::int64_t), "the period is a signed 64-bit count");

// Time does not run backwards: a period below 0 counts as none.
constexpr std::int64_t elapsed_of(long period) {
    return period > 0 ? period : 0;
}

// A limit in seconds from its pin, in ns. A limit that is not a number or not above 0
// is none at all (it runs out in the first period): a broken setting must not switch
// off its watchdog. One beyond the range of the count never runs out.
std::int64_t limit_ns(double seconds) {
    if (!(seconds > 0.0)) {
        return 0;
    }
    constexpr double top = static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1e9;
    if (seconds >= top) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // Above 0 here, so adding a half rounds to the nearest nanosecond.
    return static_cast<std::int64_t>(seconds * 1e9 + 0.5);  // NOLINT(bugprone-incorrect-roundings)
}

// Counts the period while the condition holds; true once the limit has been reached.
// The count stops at the limit: past it nothing more is to be known, and a count that
// stands still keeps the component's state finite (the state search relies on it). A
// limit raised after it has run out counts on from the old one.
bool held_for(interlock_timer_t &timer, bool condition, std::int64_t elapsed, std::int64_t limit) {
    if (!condition) {
        timer.elapsed_ns = 0;
        return false;
    }
    if (timer.elapsed_ns < limit) {
        std::int64_t sum = 0;
        const bool overflow = __builtin_add_overflow(timer.elapsed_ns, elapsed, &sum);
        timer.elapsed_ns = overflow || sum > limit ? limit : sum;
    }
    return timer.elapsed_ns >= limit;
}

// The same for a limit from a pin, read only while the condition holds.
bool held_for_seconds(interlock_timer_t &timer, bool condition, std::int64_t elapsed,
                      const volatile real_t *limit_seconds) {
    return condition ? held_for(timer, true, elapsed, limit_ns(*limit_seconds))
                     : held_for(timer, false, elapsed, 0);
}

// An integrating filter over periods: the output changes only once the input has held
// the other value for RANGE_PERIODS more periods than it has not.
bool integrate(int &count, bool input, bool output) {
    if (input) {
        count = count < il::RANGE_PERIODS ? count + 1 : il::RANGE_PERIODS;
    } else {
        count = count > 0 ? count - 1 : 0;
    }
    if (count >= il::RANGE_PERIODS) {
        return true;
    }
    if (count <= 0) {
        return false;
    }
    return output;
}

// The commanded speed within the machine's range: a request not above 1e-6 rpm (NaN
// included) is 0; any other is raised to speed-min and then cut to speed-max, so the
// maximum wins when the two cross. A limit that is not a number limits nothing; a
// result that is not above 0 is 0.
double clamp_request(double rpm, double min_rpm, double max_rpm) {
    if (!(rpm > il::REQUEST_ABOVE_RPM)) {
        return 0.0;
    }
    if (rpm < min_rpm) {
        rpm = min_rpm;
    }
    if (rpm > max_rpm) {
        rpm = max_rpm;
    }
    return rpm > 0.0 ? rpm : 0.0;
}

// Whether `high` lies above `low` by more than a rounding of a speed carried in other
// units (a millionth of a percent).
bool cut_beyond_rounding(double high, double low) {
    return high > low * (1.0 + 1e-8) + 1e-9;
}

// The row of the gear table the gearbox picks for a request, as it picks it: in single
// precision, neutral for 0 and below (and for NaN), the top gear from its speed on, the
// lowest up to its speed, else by the half-way boundaries of the rounded rpm.
int gear_row_for(double rpm) {
    const float request = static_cast<float>(rpm);
    if (!(request > 0.0f)) {
        return 0;
    }
    if (request >= static_cast<float>(vantor_gears[GEAR_COUNT - 1].key)) {
        return GEAR_COUNT - 1;
    }
    if (request <= static_cast<float>(vantor_gears[1].key)) {
        return 1;
    }
    const auto key = static_cast<std::uint32_t>(std::round(request));
    int row = 1;
    for (int i = 2; i < GEAR_COUNT; ++i) {
        if (key >= (vantor_gears[i - 1].key + vantor_gears[i].key) / 2) {
            row = i;
        }
    }
    return row;
}

// The request the gearbox is given. A gear change that no new S word, start (the spindle
// switched on) or tool change asks for (the override moved, or constant surface speed in
// a move) is held while the spindle is on when the machine builder chose so: the request
// stays the last one of the engaged gear until one of them comes. Within a gear the
// request follows at once. Without an S word on its pin every request counts as asked for.
void give_request(__comp_state *p, bool start_edge) {
    auto &s = g_interlock;
    const bool spindle_on = *p->spindle_on;
    const double word_rpm = std::fabs(*p->spindle_speed_word) * 60.0;
    const bool word_changed = !(word_rpm == s.last_word_rpm);
    s.last_word_rpm = word_rpm;
    const bool tool_change = *p->tool_change && !s.last_tool_change;
    s.last_tool_change = *p->tool_change;
    const bool asked = !spindle_on || start_edge || word_changed || tool_change ||
                       !(word_rpm > il::REQUEST_ABOVE_RPM);
    const double override = *p->spindle_override;
    const bool override_moved = !(override == s.last_override);
    s.last_override = override;
    const int wanted_row = gear_row_for(s.request_rpm);
    if (asked || wanted_row == gear_row_for(s.given_rpm)) {
        s.given_rpm = s.request_rpm;
        s.shift_held = false;
        s.shift_unasked = s.shift_unasked && !asked;
    } else if (with(Rule::shift_hold) && *p->hold_override_shift) {
        s.shift_held = true;
    } else {
        s.given_rpm = s.request_rpm;
        s.shift_held = false;
        s.shift_unasked = true;
    }
    // A change let through is named until its gear is engaged and no shift is busy.
    if (s.shift_unasked && !s.shift_busy && !*p->gearbox_stop_spindle &&
        *p->gearbox_gear_rpm == static_cast<double>(vantor_gears[gear_row_for(s.given_rpm)].key)) {
        s.shift_unasked = false;
    }

    // An S word outside the machine's range is told once, in the period it comes (the
    // pin reads 0 while the spindle is off, so an S word takes effect with its start).
    // The word comes back from revolutions per second a rounding off (S4000 reads
    // 4000.0000000000005): only a clamp beyond that counts.
    if (with(Rule::clamp_message) && word_changed && spindle_on) {
        const double runs_at = clamp_request(word_rpm, *p->speed_min, *p->speed_max);
        if (cut_beyond_rounding(word_rpm, runs_at)) {
            rtapi_print_msg(RTAPI_MSG_ERR,
                            "Spindle: S%g limited to %g rpm, the machine's maximum.\n", word_rpm,
                            runs_at);
        } else if (cut_beyond_rounding(runs_at, word_rpm) && word_rpm > il::REQUEST_ABOVE_RPM) {
            rtapi_print_msg(RTAPI_MSG_ERR,
                            "Spindle: S%g raised to %g rpm, the machine's minimum.\n", word_rpm,
                            runs_at);
        }
    }

    // The override's, when the override moves while the change is held or on its way: the
    // display's report of it (halui) follows the speed command by some periods, so a
    // change that no move of it comes with is constant surface speed's.
    const bool pending = s.shift_held || s.shift_unasked;
    s.by_override = pending && (s.by_override || override_moved);

    // For the panel: the gear the request gives, a change no S word asked for (held or on
    // its way) and its cause, and which limit cut the request.
    const bool view = with(Rule::speed_view);
    const double cmd = *p->spindle_speed_cmd;
    *p->request_gear_rpm = view ? static_cast<double>(vantor_gears[wanted_row].key) : 0.0;
    *p->shift_unasked = view && s.shift_unasked;
    *p->shift_held = s.shift_held;
    *p->by_override = view && s.by_override;
    *p->request_at_max = view && cut_beyond_rounding(cmd, s.request_rpm);
    *p->request_at_min =
        view && cut_beyond_rounding(s.request_rpm, cmd) && cmd > il::REQUEST_ABOVE_RPM;
}

// Prints a message when its cause rises; not again until the cause has gone and come back.
void announce(Message message, bool cause) {
    bool &was = g_interlock.message_cause[static_cast<int>(message)];
    if (cause && !was) {
        rtapi_print_msg(RTAPI_MSG_ERR, "%s\n", il::message_texts[static_cast<int>(message)]);
    }
    was = cause;
}

// The three sensors of a shaft as the gearbox reads them: left, right, center.
std::uint32_t shaft_mask(bool left, bool right, bool center) {
    return (left ? SHAFT_LEFT : 0u) | (right ? SHAFT_RIGHT : 0u) | (center ? SHAFT_CENTER : 0u);
}

bool one_sensor(std::uint32_t mask) {
    return mask == SHAFT_LEFT || mask == SHAFT_RIGHT || mask == SHAFT_CENTER;
}

struct shaft_view_t {
    std::uint32_t input, midrange, backgear;
};

shaft_view_t shafts_of(const __comp_state *p) {
    return {shaft_mask(*p->input_stage_left, *p->input_stage_right, *p->input_stage_center),
            shaft_mask(*p->midrange_left, *p->midrange_right, *p->midrange_center),
            shaft_mask(*p->backgear_left, *p->backgear_right, *p->backgear_center)};
}

// Neutral engaged: the backgear at its center alone, and the gearbox showing 0 rpm.
bool neutral_engaged(const __comp_state *p) {
    return *p->backgear_center && !*p->backgear_left && !*p->backgear_right &&
           *p->gearbox_gear_rpm == 0.0;
}

// The row of the gear table a combined shaft mask shows, as the gearbox decodes it:
// neutral (row 0) by the backgear alone, a gear by all three shafts; -1 for none.
int row_of_masks(std::uint32_t masks) {
    if ((masks & 7u) == vantor_gears[0].value) {
        return 0;
    }
    for (int row = 1; row < GEAR_COUNT; ++row) {
        if (vantor_gears[row].value == masks) {
            return row;
        }
    }
    return -1;
}

// The sensors change only at a shift, so the table is searched only when they have: the
// row found for the masks read last is kept with them.
struct sensed_gear_t {
    bool decoded;
    std::uint32_t masks;
    int row;
};
sensed_gear_t g_sensed_gear;

int sensed_row(const __comp_state *p) {
    const shaft_view_t s = shafts_of(p);
    const std::uint32_t masks = shaft_masks(s.input, s.midrange, s.backgear);
    if (!g_sensed_gear.decoded || masks != g_sensed_gear.masks) [[unlikely]] {
        g_sensed_gear = {true, masks, row_of_masks(masks)};
    }
    return g_sensed_gear.row;
}

bool gear_shown(const __comp_state *p) {
    return sensed_row(p) >= 0;
}

// What the panel shows, from the sensors alone: the gear or none, and with none each shaft
// that stands at no single sensor; a shift decided (the gearbox's stop request, or an
// enabled gearbox whose sensors show no gear) whose shafts do not move yet.
void show_on_panel(__comp_state *p, bool machine_stopped) {
    const int row = with(Rule::panel_view) ? sensed_row(p) : 0;
    const bool none = row < 0;
    *p->sensed_gear_rpm = none ? 0.0 : static_cast<double>(vantor_gears[row].key);
    *p->gear_shown = !none;
    *p->no_gear = none;
    const shaft_view_t s = shafts_of(p);
    *p->backgear_between = none && !one_sensor(s.backgear);
    *p->midrange_between = none && !one_sensor(s.midrange);
    *p->input_stage_between = none && !one_sensor(s.input);
    const bool decided = *p->gearbox_stop_spindle || (g_interlock.gearbox_enable && none);
    *p->shift_pending = with(Rule::panel_view) && !machine_stopped && decided &&
                        !*p->gearbox_shifting && !*p->backgear_motor && !*p->midrange_motor &&
                        !*p->input_stage_motor;
}

// What a start that ran out of time waits for, as one message.
Message start_cause(const __comp_state *p) {
    const auto &s = g_interlock;
    const bool spindle_on = *p->spindle_on;
    if (spindle_on && s.lube_held) {
        return Message::start_lube_hold;
    }
    if (spindle_on && !s.spindle_armed) {
        return Message::start_restart_needed;
    }
    const bool shifting = *p->gearbox_shifting;
    if (*p->gearbox_stop_spindle && !shifting && !*p->spindle_standstill) {
        return Message::start_not_stopping;
    }
    // A shaft whose motor runs, else one that shows no single position.
    if (*p->input_stage_motor) {
        return Message::start_no_gear_input;
    }
    if (*p->midrange_motor) {
        return Message::start_no_gear_midrange;
    }
    if (*p->backgear_motor) {
        return Message::start_no_gear_backgear;
    }
    const shaft_view_t shafts = shafts_of(p);
    if (!one_sensor(shafts.backgear)) {
        return Message::start_no_gear_backgear;
    }
    if (!s.neutral_active && !one_sensor(shafts.input)) {
        return Message::start_no_gear_input;
    }
    if (!s.neutral_active && !one_sensor(shafts.midrange)) {
        return Message::start_no_gear_midrange;
    }
    if (*p->gearbox_stop_spindle || shifting || s.neutral_active) {
        return Message::start_no_shift;
    }
    return Message::start_not_at_speed;
}

// The faults of the e-stop chain and of the I/O card that stand as pins, each with its
// rule: they stop the gearbox in the period they are read.
struct field_faults_t {
    bool chain_open, watchdog, packet_errors;
    bool any() const { return chain_open || watchdog || packet_errors; }
};

field_faults_t field_faults_of(const __comp_state *p) {
    // The chain's contact is read through smart-serial port 0: while the port stands (no
    // enable, a fault, its restart at a reset) the value is an old one.
    const bool chain_read = *p->sserial_run_state == il::SSERIAL_RUNNING;
    return {with(Rule::estop_chain) && chain_read && !*p->estop_chain_ok,
            with(Rule::card_watchdog) && *p->card_watchdog_bit,
            with(Rule::card_packet_errors) && *p->card_packet_errors};
}

// ---- before-gearbox -----------------------------------------------------------------------
// What the gearbox is told (e-stop, standstill) and asked for (enable, request), and the
// drive's speed command, from this period's inputs.
void before_gearbox(void *arg, long period) {
    auto *p = static_cast<__comp_state *>(arg);
    auto &s = g_interlock;
    const std::int64_t elapsed = elapsed_of(period);

    const bool machine_on = *p->machine_on;
    const bool estop = *p->estop_active;
    const bool machine_stopped = !machine_on || estop;
    const bool spindle_on = *p->spindle_on;
    const bool neutral_request = *p->neutral_request;
    const bool start_edge = spindle_on && !s.last_spindle_on;

    // The gearbox learns of machine off in the period motion does, of the latch's e-stop,
    // and of an open chain or a card fault in the period it is read (a card that bit has
    // switched its outputs off already: the gearbox's must follow at once).
    *p->gearbox_estop =
        with(Rule::estop_to_gearbox) ? machine_stopped || field_faults_of(p).any() : estop;
    *p->machine_off = !machine_on;

    s.request_rpm = with(Rule::request_clamp)
                        ? clamp_request(*p->spindle_speed_cmd, *p->speed_min, *p->speed_max)
                        : *p->spindle_speed_cmd;
    give_request(p, start_edge);
    *p->speed_limited = s.given_rpm;

    // A start counts only when given while nothing prevents it: a start held from before
    // a stop, a hold or a fault never starts anything when that ends.
    // The cause must have gone before the period of the edge: an edge in the period the
    // machine comes on (a command held over machine off) is no start command.
    if (with(Rule::no_start_by_itself)) {
        const bool prevented = machine_stopped || s.fault || s.lube_held;
        if (!spindle_on || prevented) {
            s.spindle_armed = false;
        } else if (!s.last_spindle_on && !s.start_prevented) {
            s.spindle_armed = true;
        }
        if (!neutral_request || machine_stopped) {
            s.neutral_armed = false;
        } else if (!s.last_neutral_request && !s.last_machine_stopped) {
            s.neutral_armed = true;
        }
        s.start_prevented = prevented;
        s.last_machine_stopped = machine_stopped;
    } else {
        s.spindle_armed = spindle_on;
        s.neutral_armed = neutral_request && machine_on;
    }
    s.last_spindle_on = spindle_on;
    s.last_neutral_request = neutral_request;
    *p->restart_needed = spindle_on && !s.spindle_armed;

    // Neutral has a request of its own, below 0: the gear table maps it to neutral, and it
    // never equals a request the gearbox has already taken as met.
    s.neutral_active = with(Rule::neutral_request) && s.neutral_armed && !spindle_on;
    *p->gearbox_speed_request = s.neutral_active ? il::NEUTRAL_REQUEST_RPM : s.given_rpm;

    const bool start = spindle_on && s.spindle_armed;
    s.gearbox_enable = with(Rule::gearbox_enable) ? !machine_stopped && (start || s.neutral_active)
                                                  : spindle_on || s.neutral_active;
    *p->gearbox_enable = s.gearbox_enable;

    // The axes at rest: no planner speed (either sign; not a number counts as moving)
    // and no jog, for long enough that the joints stand as well.
    const bool moving = !(std::fabs(*p->axes_velocity) <= il::MOVING_ABOVE) || *p->jog_active;
    s.axes_still = with(Rule::axes_still)
                       ? held_for(s.axes_quiet, !moving, elapsed, il::AXES_STILL_NS)
                       : !moving;
    *p->axes_still = s.axes_still;

    // The standstill the gearbox may act on: the relay's, with the drive's run inputs
    // off, and before a shift starts the axes at rest, so no shaft motor or twitch
    // starts while they move; a shift under way is not broken by the axes.
    const bool standstill = *p->spindle_standstill;
    *p->gearbox_spindle_stopped =
        with(Rule::standstill_for_shift)
            ? standstill && !s.drive_fwd && !s.drive_rev && (*p->gearbox_shifting || s.axes_still)
            : standstill;
}

// ---- after-gearbox ------------------------------------------------------------------------
void after_gearbox(void *arg, long period) {
    auto *p = static_cast<__comp_state *>(arg);
    auto &s = g_interlock;
    const std::int64_t elapsed = elapsed_of(period);

    const bool machine_on = *p->machine_on;
    const bool estop = *p->estop_active;
    const bool machine_stopped = !machine_on || estop;
    const bool spindle_on = *p->spindle_on;
    const bool standstill = *p->spindle_standstill;
    const bool stop_request = *p->gearbox_stop_spindle;
    const bool shifting = *p->gearbox_shifting;
    const bool any_motor = *p->backgear_motor || *p->midrange_motor || *p->input_stage_motor;
    // No time limit counts while the machine is off or in e-stop: each starts from 0.
    const bool watch = !with(Rule::no_watch_when_off) || !machine_stopped;

    // A shift is busy from its stop request, while the spindle still turns, until the
    // shafts are in place. Consecutive shifts are one: a gap of up to SHIFT_GAP_NS, or
    // one after which the sensors show no gear while the gearbox stays enabled, does not
    // end it, so neither the feed hold nor the shift's time limit sees a gap.
    const bool coasting = stop_request && !standstill;
    const bool busy_now = coasting || shifting;
    if (!with(Rule::feed_hold_no_gap) || busy_now) {
        s.shift_busy = busy_now;
        s.shift_gap.elapsed_ns = 0;
    } else if (s.shift_busy) {
        const bool gap_over = held_for(s.shift_gap, true, elapsed, il::SHIFT_GAP_NS);
        if (gap_over && !(s.gearbox_enable && !gear_shown(p))) {
            s.shift_busy = false;
            s.shift_gap.elapsed_ns = 0;
        }
    }

    // The time limits. The shift's counts the busy periods of one shift or a run of
    // consecutive ones.
    if (!watch || !s.shift_busy) {
        s.shift_time.elapsed_ns = 0;
    } else if (busy_now) {
        held_for(s.shift_time, true, elapsed, limit_ns(*p->shift_timeout));
    }
    s.shift_overdue = with(Rule::shift_watchdog) && watch && s.shift_busy &&
                      s.shift_time.elapsed_ns >= limit_ns(*p->shift_timeout);
    s.motor_overdue = with(Rule::motor_watchdog) &&
                      held_for_seconds(s.motor_time, watch && any_motor, elapsed, p->motor_timeout);
    const bool pump_request = *p->lube_pump_request;
    s.lube_fault = with(Rule::lube_watchdog) && held_for_seconds(s.lube_time, watch && pump_request,
                                                                 elapsed, p->pressure_timeout);

    // The e-stop reset clears the card's watchdog bit, as hostmot2 asks, while the card
    // answers: the card runs again from its next write. Not counted as a fault in that
    // period, so the latch takes the reset; if the card bites again, so does the fault.
    const bool card_back = !*p->card_packet_errors;
    if (with(Rule::card_reset) && *p->estop_reset && *p->card_watchdog_bit && card_back) {
        *p->card_watchdog_bit = false;
    }
    const field_faults_t field = field_faults_of(p);
    // A drive behind the e-stop contactor has no power, and its ready output is open,
    // until the reset: its alarm counts once the machine has been on long enough to boot.
    const bool drive_powered =
        held_for(s.machine_on_time, !machine_stopped, elapsed, il::DRIVE_POWER_UP_NS);
    const bool drive_alarm = with(Rule::drive_alarm) && drive_powered && !*p->drive_ready;
    // The smart-serial port stops on its fault and starts again when its run pin rises.
    // The I/O controller's enable stays on when the latch raises the e-stop, so run
    // follows it and is held low for a moment from each e-stop reset: the reset restarts
    // a faulted port. The port is watched once run has been high long enough to start.
    if (!with(Rule::sserial_fault)) {
        s.sserial_restart_ns = 0;
    } else if (*p->estop_reset && !s.last_estop_reset) {
        s.sserial_restart_ns = il::SSERIAL_RESTART_NS;
    } else {
        s.sserial_restart_ns = std::max<std::int64_t>(0, s.sserial_restart_ns - elapsed);
    }
    s.last_estop_reset = *p->estop_reset;
    const bool port_run = *p->estop_user_ok && s.sserial_restart_ns == 0;
    *p->sserial_run = port_run;
    const bool sserial_started =
        held_for(s.sserial_enabled, port_run, elapsed, il::SSERIAL_START_NS);
    const bool sserial_fault = with(Rule::sserial_fault) && sserial_started &&
                               *p->sserial_run_state != il::SSERIAL_RUNNING;

    // The faults for the e-stop latch.
    const bool gearbox_request = with(Rule::gearbox_fault) && *p->gearbox_estop_request;
    const bool fault = s.shift_overdue || s.motor_overdue || gearbox_request || field.any() ||
                       drive_alarm || sserial_fault;
    s.fault = fault;
    *p->estop_fault = fault;
    // The chain's state for the field: off in the period of any fault, on only with the
    // latch out of e-stop.
    *p->chain_out = with(Rule::chain_out) ? *p->estop_ok && !fault && !estop : *p->estop_ok;

    // The pump stops with the lube fault until machine off; the spindle that is off when
    // the fault comes, or at its next stop, is held until lubricated or machine off.
    if (!machine_on) {
        s.pump_stopped = false;
    } else if (s.lube_fault && with(Rule::pump_stops)) {
        s.pump_stopped = true;
    }
    *p->lube_pump = pump_request && !s.pump_stopped;
    if (!with(Rule::lube_hold) || *p->lube_done || !machine_on) {
        s.lube_held = false;
    } else if (s.lube_fault && !spindle_on) {
        s.lube_held = true;
    }
    *p->lube_fault = s.lube_fault;
    *p->lube_hold = s.lube_held;

    // A stop request that has held with the axes at rest holds the drive until the
    // gearbox withdraws it; the feed is held from the request on (below).
    if (!with(Rule::drive_hold) || !stop_request) {
        s.drive_held = false;
        s.hold_delay.elapsed_ns = 0;
    } else if (held_for(s.hold_delay, s.axes_still, elapsed, il::DRIVE_HOLD_NS)) {
        s.drive_held = true;
    }

    // The drive runs only for an armed start, with the machine on and no e-stop, fault or
    // shift activity in this period, and only the way spindle.0 and the gearbox agree on.
    bool run = !s.drive_held && !s.lube_held;
    if (with(Rule::drive_gate)) {
        const bool shift_activity = any_motor || *p->twitch_cw || *p->twitch_ccw || shifting;
        run = run && spindle_on && s.spindle_armed && machine_on && !estop && *p->estop_user_ok &&
              !fault && !shift_activity;
        const bool fwd = run && *p->gearbox_fwd && *p->spindle_forward;
        const bool rev = run && *p->gearbox_rev && *p->spindle_reverse;
        run = fwd != rev;  // never both
        s.drive_fwd = run && fwd;
        s.drive_rev = run && rev;
    } else {
        s.drive_fwd = run && *p->gearbox_fwd;
        s.drive_rev = run && *p->gearbox_rev;
    }
    // A run input comes on only once its command has held; it goes off at once.
    if (with(Rule::drive_settle)) {
        s.drive_fwd = held_for(s.fwd_settle, s.drive_fwd, elapsed, il::DRIVE_SETTLE_NS);
        s.drive_rev = held_for(s.rev_settle, s.drive_rev, elapsed, il::DRIVE_SETTLE_NS);
    }
    *p->drive_fwd = s.drive_fwd;
    *p->drive_rev = s.drive_rev;
    if (with(Rule::range_debounce)) {
        s.drive_fast = integrate(s.fast_count, *p->gearbox_fast, s.drive_fast);
        s.drive_slow = integrate(s.slow_count, *p->gearbox_slow, s.drive_slow);
    } else {
        s.drive_fast = *p->gearbox_fast;
        s.drive_slow = *p->gearbox_slow;
    }
    *p->drive_fast = s.drive_fast;
    *p->drive_slow = s.drive_slow;

    // At speed: the drive runs the commanded way and reports its speed, and the gearbox
    // agrees; or 0 rpm is asked for and the spindle stands.
    const bool at_speed = with(Rule::at_speed) ? ((s.drive_fwd || s.drive_rev) &&
                                                  *p->drive_at_speed && *p->gearbox_at_speed) ||
                                                     (s.given_rpm == 0.0 && standstill)
                                               : *p->gearbox_at_speed;
    *p->spindle_at_speed = at_speed;

    // The feed: held while a shift is busy and after it until at speed (or spindle off),
    // and while the spindle is on and not at speed.
    if (at_speed || !spindle_on) {
        s.awaiting_speed = false;
    } else if (s.shift_busy) {
        s.awaiting_speed = true;
    }
    bool feed_hold = with(Rule::feed_hold) && (s.shift_busy || s.awaiting_speed);
    if (with(Rule::feed_hold_not_at_speed)) {
        feed_hold = feed_hold || (spindle_on && !at_speed);
    }
    // At 0 % spindle override LinuxCNC switches spindle-on off while M3 or M4 stays in
    // effect: the cut must not go on with the spindle stopped. After an M5 the task's
    // report follows a little later, shorter than the delay, so M5 holds no feed.
    const bool override_stop = held_for(s.override_stop, *p->spindle_commanded && !spindle_on,
                                        elapsed, il::OVERRIDE_STOP_NS);
    if (with(Rule::feed_hold_override_stop)) {
        feed_hold = feed_hold || override_stop;
    }
    *p->feed_hold = feed_hold;
    *p->shift_busy = s.shift_busy;
    *p->coasting = coasting;
    *p->awaiting_speed = s.awaiting_speed;

    // A start (the spindle on, or neutral asked for) not finished within its limit is
    // reported once, with what it waits for. It stops nothing.
    const bool waiting = (spindle_on && !at_speed) ||
                         (s.neutral_active && !(neutral_engaged(p) && !stop_request && !shifting));
    const bool start_overdue =
        with(Rule::start_limit) &&
        held_for_seconds(s.start_time, watch && waiting, elapsed, p->start_timeout);
    if (start_overdue && !s.start_overdue) {
        const Message cause = start_cause(p);
        rtapi_print_msg(RTAPI_MSG_ERR, "%s\n", il::message_texts[static_cast<int>(cause)]);
    }
    s.start_overdue = start_overdue;
    *p->start_overdue = start_overdue;

    // The operator's messages, each once per cause.
    announce(Message::shift_overdue, s.shift_overdue);
    announce(Message::motor_overdue, s.motor_overdue);
    if (gearbox_request && !s.last_gearbox_request) {
        const Message reason = standstill ? Message::gearbox_internal : Message::spindle_turned;
        rtapi_print_msg(RTAPI_MSG_ERR, "%s\n", il::message_texts[static_cast<int>(reason)]);
    }
    s.last_gearbox_request = gearbox_request;
    announce(Message::lube_fault, s.lube_fault);
    announce(Message::chain_open, field.chain_open);
    announce(Message::drive_alarm, drive_alarm);
    announce(Message::card_watchdog, field.watchdog);
    announce(Message::card_packet_errors, field.packet_errors);
    announce(Message::sserial_fault, sserial_fault);
    // A refused reset names the fault still present, the one the operator must clear.
    s.reset_tried = fault && (s.reset_tried || *p->estop_reset);
    const bool refused = with(Rule::refused_reset) && s.reset_tried;
    const bool gearbox_only = !field.chain_open && !field.packet_errors && !sserial_fault;
    announce(Message::reset_refused_chain, refused && field.chain_open);
    announce(Message::reset_refused_card, refused && field.packet_errors);
    announce(Message::reset_refused_sserial, refused && sserial_fault);
    announce(Message::reset_refused, refused && gearbox_only);
    announce(Message::restart_needed, with(Rule::no_start_by_itself) && spindle_on &&
                                          !s.spindle_armed && !machine_stopped && !fault &&
                                          !s.lube_held);

    // Which fault stopped the machine, until the e-stop reset succeeds (ok-out rises).
    const bool reset_done = *p->estop_ok && !s.last_estop_ok;
    s.last_estop_ok = *p->estop_ok;
    auto remember = [&](bool &seen, bool now) {
        if (!with(Rule::fault_memory)) {
            seen = now;
        } else if (now) {
            seen = true;
        } else if (reset_done) {
            seen = false;
        }
    };
    remember(s.fault_gearbox_seen, gearbox_request);
    remember(s.fault_shift_time_seen, s.shift_overdue);
    remember(s.fault_motor_time_seen, s.motor_overdue);
    *p->fault_gearbox_seen = s.fault_gearbox_seen;
    *p->fault_shift_time_seen = s.fault_shift_time_seen;
    *p->fault_motor_time_seen = s.fault_motor_time_seen;

    show_on_panel(p, machine_stopped);
}

int new_pin(hal_pin_dir_t dir, hal_bit_t **cell, const char *format, const char *prefix,
            double start) {
    const int result = hal_pin_bit_newf(dir, cell, comp_id, format, prefix);
    if (result == 0) {
        **cell = start != 0.0;
    }
    return result;
}

int new_pin(hal_pin_dir_t dir, volatile real_t **cell, const char *format, const char *prefix,
            double start) {
    const int result = hal_pin_float_newf(dir, cell, comp_id, format, prefix);
    if (result == 0) {
        **cell = start;
    }
    return result;
}

// Creates the instance, its pins in table order and its two functions.
int new_pin(hal_pin_dir_t dir, hal_u32_t **cell, const char *format, const char *prefix,
            double start) {
    const int result = hal_pin_u32_newf(dir, cell, comp_id, format, prefix);
    if (result == 0) {
        **cell = static_cast<std::uint32_t>(start);
    }
    return result;
}

int export_instance(const char *prefix) {
    auto *inst = static_cast<__comp_state *>(hal_malloc(sizeof(__comp_state)));
    if (inst == nullptr) {
        return -ENOMEM;
    }
    std::memset(inst, 0, sizeof *inst);
    g_interlock = interlock_state_t{};

#define VANTOR_INTERLOCK_CREATE_PIN(record, field, type, dir, start, description)        \
    {                                                                                    \
        static constexpr auto format = module_support::make_pin_name_format(#field);     \
        const int result = new_pin(HAL_##dir, &inst->field, format.text, prefix, start); \
        if (result != 0) {                                                               \
            return result;                                                               \
        }                                                                                \
    }
    VANTOR_INTERLOCK_PINS(VANTOR_INTERLOCK_CREATE_PIN)
#undef VANTOR_INTERLOCK_CREATE_PIN

    struct {
        const char *suffix;
        void (*funct)(void *, long);
    } const functs[] = {{"before-gearbox", before_gearbox}, {"after-gearbox", after_gearbox}};
    for (const auto &f : functs) {
        char funct_name[funct_name_size];
        rtapi_snprintf(funct_name, sizeof funct_name, "%s.%s", prefix, f.suffix);
        const int result = hal_export_funct(funct_name, f.funct, inst, 1, 0, comp_id);
        if (result != 0) {
            return result;
        }
    }
    if (__comp_last_inst != nullptr) {
        __comp_last_inst->_next = inst;
    }
    __comp_last_inst = inst;
    if (__comp_first_inst == nullptr) {
        __comp_first_inst = inst;
    }
    return 0;
}

}  // namespace

extern "C" MODULE_EXPORTED int rtapi_app_main(void) {
    comp_id = hal_init(component_name);
    if (comp_id < 0) {
        return comp_id;
    }
    const int result = export_instance(hal_prefix);
    if (result != 0) {
        hal_exit(comp_id);
    } else {
        hal_ready(comp_id);
    }
    return result;
}

extern "C" MODULE_EXPORTED void rtapi_app_exit(void) {
    hal_exit(comp_id);
}

// Module information for the host's loader.
#define VANTOR_INTERLOCK_DIR_IN "in"
#define VANTOR_INTERLOCK_DIR_OUT "out"
#define VANTOR_INTERLOCK_DIR_IO "io"
#define VANTOR_INTERLOCK_PIN_RECORD(record, field, type, dir, start, description) \
    MODULE_INFO_RECORD(rtapi_info_linuxcnc_##record,                              \
                       "pin:" #field ":" #type ":0:" VANTOR_INTERLOCK_DIR_##dir   \
                       ":" description ":" #start ":None")

MODULE_INFO_RECORD(rtapi_info_license, "GPL")
MODULE_INFO_RECORD(rtapi_info_linuxcnc_14,
                   "component:vantor_interlock:The machine's interlocks between motion, the "
                   "gearbox, the lubrication and the spindle drive.")
MODULE_INFO_RECORD(rtapi_info_linuxcnc_15, "author:Vantor machine control team")
MODULE_INFO_RECORD(rtapi_info_linuxcnc_16, "license:GPL")
VANTOR_INTERLOCK_PINS(VANTOR_INTERLOCK_PIN_RECORD)
MODULE_INFO_RECORD(rtapi_info_linuxcnc_112, "funct:before_gearbox:1:")
MODULE_INFO_RECORD(rtapi_info_linuxcnc_113, "funct:after_gearbox:1:")

// The names of all exported symbols, for the host's loader.
#define VANTOR_INTERLOCK_EXPORT_NAME(record, field, type, dir, start, description) \
    "rtapi_info_linuxcnc_" #record "\0"
MODULE_EXPORT_LIST("rtapi_info_linuxcnc_14\0"
                   "rtapi_info_linuxcnc_15\0"
                   "rtapi_info_linuxcnc_16\0" VANTOR_INTERLOCK_PINS(VANTOR_INTERLOCK_EXPORT_NAME)
                       "rtapi_info_linuxcnc_112\0"
                       "rtapi_info_linuxcnc_113")

// The record numbers must run without a gap from 17, one per pin in table order, and the
// functions' follow.
namespace {
#define VANTOR_INTERLOCK_RECORD_NUMBER(record, field, type, dir, start, description) record,
constexpr int record_numbers[] = {VANTOR_INTERLOCK_PINS(VANTOR_INTERLOCK_RECORD_NUMBER)};
#undef VANTOR_INTERLOCK_RECORD_NUMBER
constexpr int pin_count = sizeof record_numbers / sizeof record_numbers[0];
constexpr bool records_are_consecutive() {
    for (int i = 0; i < pin_count; ++i) {
        if (record_numbers[i] != 17 + i) {
            return false;
        }
    }
    return true;
}
static_assert(records_are_consecutive(), "pin records are rtapi_info_linuxcnc_17 onward");
static_assert(17 + pin_count == VANTOR_INTERLOCK_FIRST_FUNCT_RECORD,
              "the function records follow the pins'");
}  // namespace
