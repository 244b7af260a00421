// The gear-shift sequencer. A shift runs as a chain of state functions, one step per
// cycle: input stage, midrange, backgear (or the backgear alone for neutral), then the
// end sequence. Every wait counts the shared delay down by the period. The steps never
// read the sensors themselves: they compare the masks refreshed at the start of the cycle.
#include "vantor_gears.h"

#include <rtapi.h>

#include "vantor_twitch.h"

gearbox_data_t g_gearbox_data;

namespace {

// Lets the shared direction and low-speed outputs and a motor settle: before the first
// shaft, between setting the direction and starting the motor, between stopping the
// motor and releasing the direction, between shafts, and at each step of a restart.
constexpr std::int64_t SHAFT_SETTLE_NS = DELAY_100_MS_NS;
// How often a moving shaft is looked at.
constexpr std::int64_t SHAFT_CHECK_NS = DELAY_5_MS_NS;
// Between the steps of the end sequence: from releasing the spindle to reporting it at
// speed (and between attempts to stop the twitch).
constexpr std::int64_t SHIFT_END_STEP_NS = DELAY_500_MS_NS;

void bind_shaft(shaft_data_t *shaft, hal_bit_t *left, hal_bit_t *right, hal_bit_t *center,
                hal_bit_t *motor, __comp_state *__comp_inst) {
    shaft->state = SHAFT_STATE_OFF;
    shaft->status_pins.p[0] = left;
    shaft->status_pins.p[1] = right;
    shaft->status_pins.p[2] = center;
    shaft->motor_on = motor;
    shaft->motor_reverse = __comp_inst->reverse_direction;
    shaft->motor_slow = __comp_inst->motor_lowspeed;
    shaft->current_mask = 0;
    shaft->target_mask = 0;
}

}  // namespace

// Binds the record to its pins, idle, with neutral's per-shaft targets. Writes no pin.
void gearbox_setup(__comp_state *__comp_inst, std::int64_t period) {
    (void)period;
    auto &g = g_gearbox_data;
    g.start_shift = __comp_inst->start_gear_shift;
    g.do_stop_spindle = __comp_inst->stop_spindle;
    g.is_spindle_stopped = __comp_inst->spindle_stopped;
    g.trigger_estop = __comp_inst->estop_out;
    g.notify_spindle_at_speed = __comp_inst->spindle_at_speed;
    g.spindle_on_before_shift = false;
    bind_shaft(&g.backgear, __comp_inst->reducer_left, __comp_inst->reducer_right,
               __comp_inst->reducer_center, __comp_inst->reducer_motor, __comp_inst);
    bind_shaft(&g.midrange, __comp_inst->middle_left, __comp_inst->middle_right,
               __comp_inst->middle_center, __comp_inst->midrange_motor, __comp_inst);
    bind_shaft(&g.input_stage, __comp_inst->input_left, __comp_inst->input_right,
               __comp_inst->input_center, __comp_inst->input_stage_motor, __comp_inst);
    g.backgear.target_mask = static_cast<std::uint8_t>(vantor_gears[0].value & 7);
    g.delay = 0;
    g.next = nullptr;
}

// ---------------------------------------------------------------------------------------
// Shaft sensing, every cycle

// Each sensor is 0 or 1 and owns its own bit, so the sum is the mask; a sum of scaled
// terms costs fewer instructions than a chain of shifts and ors.
std::uint8_t get_bitmask_from_pingroup(const pin_group_t *group) {
    const unsigned left = *group->p[0];
    const unsigned right = *group->p[1];
    const unsigned center = *group->p[2];
    return static_cast<std::uint8_t>(left * SHAFT_LEFT + right * SHAFT_RIGHT +
                                     center * SHAFT_CENTER);
}

void update_current_pingroup_masks() {
    auto &g = g_gearbox_data;
    g.backgear.current_mask = get_bitmask_from_pingroup(&g.backgear.status_pins);
    g.midrange.current_mask = get_bitmask_from_pingroup(&g.midrange.status_pins);
    g.input_stage.current_mask = get_bitmask_from_pingroup(&g.input_stage.status_pins);
}

const pair_t *get_current_gear(const tree_node_t *tree) {
    const auto &g = g_gearbox_data;
    if (g.backgear.current_mask == vantor_gears[0].value) {
        return &vantor_gears[0];
    }
    const std::uint32_t key =
        shaft_masks(g.input_stage.current_mask, g.midrange.current_mask, g.backgear.current_mask);
    const tree_node_t *leaf = tree_search(tree, key);
    if (leaf == nullptr || leaf->value >= static_cast<std::uint32_t>(GEAR_COUNT)) {
        return nullptr;
    }
    return &vantor_gears[leaf->value];
}

bool gearshift_in_progress() {
    return g_gearbox_data.next != nullptr;
}

// ---------------------------------------------------------------------------------------
// Checks used by the shaft steps

// True while a loaded delay is still being waited out. A period of 0 or less never waits.
bool gearshift_wait_delay(std::int64_t period) {
    auto &g = g_gearbox_data;
    if (period > 0 && g.delay > 0) {
        g.delay -= period;  // both positive: cannot overflow
        return true;
    }
    g.delay = 0;
    return false;
}

// Reverse moves a shaft toward its left position, forward toward its right.
bool gearshift_need_reverse(std::uint8_t target_mask, std::uint8_t current_mask) {
    if (target_mask & SHAFT_RIGHT) {
        return false;
    }
    if (target_mask & SHAFT_LEFT) {
        return true;
    }
    if ((target_mask & SHAFT_CENTER) && (current_mask & SHAFT_LEFT)) {
        return false;
    }
    return true;
}

// True when a running shaft has reached the end it moves toward although that end is
// not its target: the movement must be broken off.
bool gearshift_protect(const shaft_data_t *shaft) {
    if (!*shaft->motor_on) {
        return false;
    }
    if (*shaft->motor_reverse) {
        if (shaft->current_mask == SHAFT_LEFT && shaft->target_mask != SHAFT_LEFT) {
            rtapi_print_msg(RTAPI_MSG_ERR,
                            "vantor_gearbox: WARNING: shaft motor at unexpected left position!\n");
            return true;
        }
        return false;
    }
    if (shaft->current_mask == SHAFT_RIGHT && shaft->target_mask != SHAFT_RIGHT) {
        rtapi_print_msg(RTAPI_MSG_ERR,
                        "vantor_gearbox: WARNING: shaft motor at unexpected right position!\n");
        return true;
    }
    return false;
}

// A spindle that turns while the shafts move would break teeth: raise the emergency stop.
bool estop_on_spindle_running() {
    auto &g = g_gearbox_data;
    if (!*g.is_spindle_stopped) {
        rtapi_print_msg(RTAPI_MSG_ERR,
                        "vantor_gearbox FATAL ERROR: detected running spindle while shifting, "
                        "triggering emergency stop!\n");
        *g.trigger_estop = true;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// The shift, in the order it runs

// Before a shift, while the spindle still turns: asks for it to stop and remembers that
// it ran, so that the end of the shift releases it again.
void gearshift_stop_spindle() {
    auto &g = g_gearbox_data;
    g.spindle_on_before_shift = !*g.is_spindle_stopped;
    *g.do_stop_spindle = true;
}

// Once the spindle stands still: sets the targets, starts the twitch and installs the
// first shaft step, which runs in the next cycle. Refused with an emergency stop when
// the spindle turns after all.
void gearshift_start(const pair_t *target_gear, std::int64_t period) {
    auto &g = g_gearbox_data;
    if (estop_on_spindle_running()) {
        return;
    }
    const std::uint32_t v = target_gear->value;
    g.backgear.target_mask = static_cast<std::uint8_t>(v & 7);
    g.midrange.target_mask = static_cast<std::uint8_t>((v >> 3) & 7);
    g.input_stage.target_mask = static_cast<std::uint8_t>((v >> 6) & 7);
    g.delay = SHAFT_SETTLE_NS;
    *g.start_shift = true;
    twitch_start(period);
    if (g.backgear.target_mask == vantor_gears[0].value) {
        g.next = gearshift_backgear;  // neutral: only the backgear moves
    } else {
        g.next = gearshift_input_stage;
    }
}

// Every cycle of a shift: one twitch step, then one step of the installed state function.
void gearshift_handle(std::int64_t period) {
    auto &g = g_gearbox_data;
    twitch_handle(period);
    if (g.next == nullptr) {
        rtapi_print_msg(RTAPI_MSG_ERR,
                        "vantor_gearbox FATAL ERROR: gearshift function not set up, triggering "
                        "E-Stop!\n");
        if (g.trigger_estop != nullptr) {
            *g.trigger_estop = true;
        }
        return;
    }
    g.next(period);
}

// First shaft of a real gear; hands over to the midrange.
void gearshift_input_stage(std::int64_t period) {
    gearshift_stage(&g_gearbox_data.input_stage, gearshift_input_stage, gearshift_midrange, period);
}

// Second shaft; hands over to the backgear.
void gearshift_midrange(std::int64_t period) {
    gearshift_stage(&g_gearbox_data.midrange, gearshift_midrange, gearshift_backgear, period);
}

// Last shaft (the only one for neutral); hands over to the end sequence.
void gearshift_backgear(std::int64_t period) {
    gearshift_stage(&g_gearbox_data.backgear, gearshift_backgear, gearshift_stop, period);
}

// One step of the shaft whose turn it is. OFF decides whether and which way to move;
// ON starts the motor (low speed first for a center target), watches the sensors every
// 5 ms and releases the outputs at the target; RESTART releases them after a wrong end.
void gearshift_stage(shaft_data_t *shaft, statefunc me, statefunc next, std::int64_t period) {
    auto &g = g_gearbox_data;
    if (estop_on_spindle_running()) {
        return;
    }
    if (gearshift_wait_delay(period)) {
        g.next = me;
        return;
    }
    switch (shaft->state) {
        case SHAFT_STATE_OFF:
            if (shaft->current_mask == shaft->target_mask) {
                g.next = next;
                return;
            }
            shaft->state = SHAFT_STATE_ON;
            if (gearshift_need_reverse(shaft->target_mask, shaft->current_mask)) {
                *shaft->motor_reverse = true;
                g.delay = SHAFT_SETTLE_NS;
            }
            g.next = me;
            return;
        case SHAFT_STATE_ON:
            if (shaft->current_mask == shaft->target_mask) {
                // Motor off first; a reverse direction output is released one settle later.
                if (*shaft->motor_on) {
                    *shaft->motor_on = false;
                } else {
                    *shaft->motor_reverse = false;
                }
                if (*shaft->motor_reverse) {
                    g.delay = SHAFT_SETTLE_NS;
                    g.next = me;
                    return;
                }
                *shaft->motor_slow = false;
                shaft->state = SHAFT_STATE_OFF;
                g.delay = SHAFT_SETTLE_NS;
                g.next = next;
                return;
            }
            if (gearshift_protect(shaft)) {
                *shaft->motor_on = false;
                shaft->state = SHAFT_STATE_RESTART;
                g.delay = SHAFT_SETTLE_NS;
                g.next = me;
                return;
            }
            if ((shaft->target_mask & SHAFT_CENTER) && !*shaft->motor_slow) {
                *shaft->motor_slow = true;
            } else if (!*shaft->motor_on) {
                *shaft->motor_on = true;
            }
            g.delay = SHAFT_CHECK_NS;
            g.next = me;
            return;
        case SHAFT_STATE_RESTART:
            if (*shaft->motor_reverse) {
                *shaft->motor_reverse = false;
                g.delay = SHAFT_SETTLE_NS;
                g.next = me;
                return;
            }
            if (*shaft->motor_slow) {
                *shaft->motor_slow = false;
                g.delay = SHAFT_SETTLE_NS;
            }
            shaft->state = SHAFT_STATE_OFF;
            g.next = me;
            return;
        default:
            return;
    }
}

// The end of every shift, and the sequencer's part of an emergency stop: stop the
// twitch, release start-gear-shift and, if the spindle ran before the shift, release
// stop-spindle and give it one end step to run up. Then idle.
void gearshift_stop(std::int64_t period) {
    auto &g = g_gearbox_data;
    if (gearshift_wait_delay(period)) {
        g.next = gearshift_stop;
        return;
    }
    twitch_stop(period);
    if (!twitch_stop_completed()) {
        g.delay = SHIFT_END_STEP_NS;
        g.next = gearshift_stop;
        return;
    }
    if (*g.start_shift) {
        *g.start_shift = false;
        if (g.spindle_on_before_shift) {
            *g.do_stop_spindle = false;
            g.delay = SHIFT_END_STEP_NS;
            g.next = gearshift_stop;
            return;
        }
    }
    // spindle-at-speed is left to the control cycle: false since the shift began, it is
    // set again from the spindle in the first cycle that finds no shift needed.
    g.next = nullptr;
    g.spindle_on_before_shift = false;
}

// On a new external emergency stop, at any point: switches the shift motors, the shared
// direction and low-speed outputs and the twitch off, and jumps to the end sequence.
void gearbox_handle_estop() {
    auto &g = g_gearbox_data;
    // An emergency stop can come before setup has bound the records (setup binds this
    // one and the twitch's together); nothing has been driven then, so nothing is
    // switched off.
    if (g.start_shift == nullptr) {
        return;
    }
    *g.input_stage.motor_on = false;
    *g.midrange.motor_on = false;
    *g.backgear.motor_on = false;
    *g.backgear.motor_reverse = false;
    *g.backgear.motor_slow = false;
    // A shaft stopped in the middle of its move has lost the direction output its move
    // relies on: the next shift that reaches it decides the direction anew from where it
    // stands, instead of running the motor on the wrong way into an end position.
    g.input_stage.state = SHAFT_STATE_OFF;
    g.midrange.state = SHAFT_STATE_OFF;
    g.backgear.state = SHAFT_STATE_OFF;
    gearshift_stop(0);
}
