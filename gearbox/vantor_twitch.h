// The spindle twitch: short jogs of the spindle drive, clockwise and counter-clockwise
// in turn, while the gearbox shifts, so that the gear teeth find their way in.
#ifndef VANTOR_TWITCH_H
#define VANTOR_TWITCH_H

#include <cstdint>

#include "vantor_common.h"
#include "vantor_gearbox.h"

struct twitch_data_t {
    bool want_cw;              // direction of the next on-phase; survives stops
    bool finished;             // no twitch runs
    std::int64_t delay;        // time left in the current phase, ns
    hal_bit_t *cw;             // twitch-cw
    hal_bit_t *ccw;            // twitch-ccw
    hal_bit_t *trigger_estop;  // estop-out
    statefunc next;            // twitch_stop, twitch_start or twitch_do
    hal_bit_t *kusa;           // kusapin: on while a twitch runs
};

extern twitch_data_t g_twitch_data;

void twitch_setup(__comp_state *__comp_inst, std::int64_t period);
void twitch_start(std::int64_t period);
void twitch_do(std::int64_t period);
void twitch_stop(std::int64_t period);
void twitch_handle(std::int64_t period);
bool twitch_stop_completed();

#endif
