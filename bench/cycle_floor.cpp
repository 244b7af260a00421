#include "cycle_floor.h"

#include <vantor_gearbox.h>

namespace bench {

// A following cycle reads estop-in twice, the nine shaft sensors, stop-spindle,
// spindle-enable, the request twice, spindle-stopped and both direction inputs, and
// writes the speed feedback, at-speed and the four spindle outputs.
void cycle_floor(void *arg, long period) {
    (void)period;
    auto *inst = static_cast<__comp_state *>(arg);
    unsigned seen = *inst->estop_in;
    seen += *inst->estop_in;
    seen += *inst->reducer_left;
    seen += *inst->reducer_right;
    seen += *inst->reducer_center;
    seen += *inst->middle_left;
    seen += *inst->middle_right;
    seen += *inst->middle_center;
    seen += *inst->input_left;
    seen += *inst->input_right;
    seen += *inst->input_center;
    seen += *inst->stop_spindle;
    *inst->spindle_speed_out = 630.0;
    seen += *inst->spindle_enable;
    double request = *inst->spindle_speed_in_abs;
    *inst->spindle_at_speed = !*inst->spindle_stopped;
    *inst->spindle_fwd_out = *inst->spindle_fwd;
    *inst->spindle_rev_out = *inst->spindle_rev;
    request += *inst->spindle_speed_in_abs;
    *inst->spindle_fast_out = true;
    *inst->spindle_slow_out = false;
    // Keep the values read alive without acting on them.
    asm volatile("" : : "r"(seen), "x"(request));
}

}  // namespace bench
