// Shaft sensing and the gear-shift sequencer: the three shafts driven one after the
// other to the positions of the target gear, then the end of the shift.
#ifndef VANTOR_GEARS_H
#define VANTOR_GEARS_H

#include <cstdint>

#include "vantor_common.h"
#include "vantor_gearbox.h"
#include "vantor_util.h"

enum shaft_state_t : std::uint32_t {
    SHAFT_STATE_OFF = 0,      // no movement; the next turn decides
    SHAFT_STATE_ON = 1,       // a movement is under way
    SHAFT_STATE_RESTART = 2,  // broken off at a wrong end; outputs released first
};

struct shaft_data_t {
    shaft_state_t state;
    pin_group_t status_pins;    // left, right, center sensors
    hal_bit_t *motor_on;        // this shaft's motor
    hal_bit_t *motor_reverse;   // shared: true moves toward left
    hal_bit_t *motor_slow;      // shared: low speed
    std::uint8_t current_mask;  // sensors as read at the start of this cycle
    std::uint8_t target_mask;   // position the shift must reach (0: not involved)
};

struct gearbox_data_t {
    hal_bit_t *start_shift;              // start-gear-shift
    hal_bit_t *do_stop_spindle;          // stop-spindle
    hal_bit_t *is_spindle_stopped;       // spindle-stopped
    hal_bit_t *trigger_estop;            // estop-out
    hal_bit_t *notify_spindle_at_speed;  // spindle-at-speed (the control cycle writes it)
    bool spindle_on_before_shift;        // the spindle ran when its stop was requested
    shaft_data_t backgear;
    shaft_data_t midrange;
    shaft_data_t input_stage;
    std::int64_t delay;  // one wait shared by all steps of the sequence, ns
    statefunc next;      // null: no shift in progress
};

extern gearbox_data_t g_gearbox_data;

// Binds the record to its pins, idle. Once, at setup, before the twitch's setup.
void gearbox_setup(__comp_state *__comp_inst, std::int64_t period);

// Shaft sensing: every cycle, before anything else of the sequencer.
std::uint8_t get_bitmask_from_pingroup(const pin_group_t *group);
void update_current_pingroup_masks();
// The row the shaft sensors show now, or null when they show no gear.
const pair_t *get_current_gear(const tree_node_t *tree);
bool gearshift_in_progress();  // a shift (or its end sequence) is installed

// Checks of the shaft steps.
bool gearshift_wait_delay(std::int64_t period);  // true while still waiting
bool gearshift_need_reverse(std::uint8_t target_mask, std::uint8_t current_mask);
bool gearshift_protect(const shaft_data_t *shaft);  // true: break the movement off
bool estop_on_spindle_running();                    // true: spindle turns, estop raised

// The shift, in the order it runs.
void gearshift_stop_spindle();
void gearshift_start(const pair_t *target_gear, std::int64_t period);
void gearshift_handle(std::int64_t period);
void gearshift_input_stage(std::int64_t period);
void gearshift_midrange(std::int64_t period);
void gearshift_backgear(std::int64_t period);
void gearshift_stage(shaft_data_t *shaft, statefunc me, statefunc next, std::int64_t period);
void gearshift_stop(std::int64_t period);
// Safe before setup: does nothing until the records are bound.
void gearbox_handle_estop();

#endif
