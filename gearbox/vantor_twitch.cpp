// The twitch sequencer: on for 100 ms in one direction, off for 500 ms, on for 100 ms in
// the other, and so on until stopped. A chain of state functions run by twitch_handle
// once per cycle while a shift is under way; every test of an output reads the pin anew.
#include "vantor_twitch.h"

#include <rtapi.h>

twitch_data_t g_twitch_data;

namespace {

constexpr std::int64_t TWITCH_ON_NS = DELAY_100_MS_NS;   // one direction on
constexpr std::int64_t TWITCH_OFF_NS = DELAY_500_MS_NS;  // both off, between directions

}  // namespace

// Binds the record to its pins, idle, with clockwise first. Runs once, at setup.
void twitch_setup(__comp_state *__comp_inst, std::int64_t period) {
    (void)period;
    g_twitch_data.want_cw = true;
    g_twitch_data.finished = true;
    g_twitch_data.delay = 0;
    g_twitch_data.cw = __comp_inst->twitch_cw;
    g_twitch_data.ccw = __comp_inst->twitch_ccw;
    g_twitch_data.trigger_estop = __comp_inst->estop_out;
    g_twitch_data.next = twitch_stop;
    g_twitch_data.kusa = __comp_inst->kusapin;
}

// Begins a twitch. With a direction output still on, it first switches everything off
// and runs again in the next cycle, so a twitch always begins from both outputs off.
void twitch_start(std::int64_t period) {
    if (*g_twitch_data.cw || *g_twitch_data.ccw) {
        twitch_stop(period);
        g_twitch_data.next = twitch_start;
        return;
    }
    g_twitch_data.next = twitch_do;
    *g_twitch_data.kusa = true;
    g_twitch_data.finished = false;
}

// Counts the current phase down; when it has run out, starts the next phase: an
// on-phase in the direction due after both outputs were off, an off-phase after one was on.
void twitch_do(std::int64_t period) {
    if (g_twitch_data.delay > 0) {
        // Unchecked by design (a period of 0 or less does not shorten the phase), but
        // saturating: a negative period must not overflow the count.
        g_twitch_data.delay = saturating_sub(g_twitch_data.delay, period);
        g_twitch_data.next = twitch_do;
        return;
    }
    if (!*g_twitch_data.cw && !*g_twitch_data.ccw) {
        if (g_twitch_data.want_cw) {
            *g_twitch_data.cw = true;
            g_twitch_data.want_cw = false;
        } else {
            *g_twitch_data.ccw = true;
            g_twitch_data.want_cw = true;
        }
        g_twitch_data.delay = TWITCH_ON_NS;
        g_twitch_data.next = twitch_do;
        return;
    }
    if (*g_twitch_data.cw && *g_twitch_data.ccw) {
        rtapi_print_msg(RTAPI_MSG_ERR,
                        "vantor_gearbox FATAL ERROR: twitch cw + ccw are on, triggering "
                        "emergency stop!\n");
        *g_twitch_data.trigger_estop = true;
        return;
    }
    if (*g_twitch_data.cw) {
        *g_twitch_data.cw = false;
        g_twitch_data.want_cw = false;
    } else {
        *g_twitch_data.ccw = false;
        g_twitch_data.want_cw = true;
    }
    g_twitch_data.delay = TWITCH_OFF_NS;
    g_twitch_data.next = twitch_do;
}

// Ends a twitch at once and stays installed as the idle state.
void twitch_stop(std::int64_t period) {
    (void)period;
    *g_twitch_data.cw = false;
    *g_twitch_data.ccw = false;
    *g_twitch_data.kusa = false;
    g_twitch_data.delay = 0;
    g_twitch_data.finished = true;
    g_twitch_data.next = twitch_stop;
}

// Every cycle of a shift, before the shift's own step: runs the installed state function.
void twitch_handle(std::int64_t period) {
    if (g_twitch_data.next == nullptr) {
        rtapi_print_msg(RTAPI_MSG_ERR,
                        "vantor_gearbox FATAL ERROR: twitch function not set up, triggering "
                        "emergency stop!\n");
        // Without setup there is no pin to raise either.
        if (g_twitch_data.trigger_estop != nullptr) {
            *g_twitch_data.trigger_estop = true;
        }
        return;
    }
    g_twitch_data.next(period);
}

bool twitch_stop_completed() {
    return g_twitch_data.finished;
}
