// The pin table of plant_gearbox: the module creates its pins from it and its manual page
// lists them from it, so the two cannot disagree.
#pragma once

// type, direction, field, start value
#define PLANT_GEARBOX_PINS(X)                                                             \
    X(bit, IN, backgear_motor, false)                                                     \
    X(bit, IN, midrange_motor, false)                                                     \
    X(bit, IN, input_stage_motor, false)                                                  \
    X(bit, IN, reverse_direction, false)                                                  \
    X(bit, IN, motor_lowspeed, false)                                                     \
    X(float, IN, speed, 40.0)         /* mm/s */                                          \
    X(float, IN, low_speed, 10.0)     /* mm/s, with motor-lowspeed */                     \
    X(float, IN, place_gear, -1.0)    /* rated rpm of a gear: the shafts jump to it */    \
    X(bit, IN, tooth_block, false)    /* shafts meet tooth on tooth before each window */ \
    X(float, IN, tooth_clear, 3.0)    /* degrees of spindle turn that let a shaft mesh */ \
    X(float, IN, spindle_travel, 0.0) /* degrees the spindle has turned in all */         \
    X(bit, IN, backgear_stuck, false) /* the shaft's sensors hold their values */         \
    X(bit, IN, midrange_stuck, false)                                                     \
    X(bit, IN, input_stage_stuck, false)                                                  \
    X(bit, OUT, backgear_left, false)                                                     \
    X(bit, OUT, backgear_right, false)                                                    \
    X(bit, OUT, backgear_center, false)                                                   \
    X(bit, OUT, midrange_left, false)                                                     \
    X(bit, OUT, midrange_right, false)                                                    \
    X(bit, OUT, midrange_center, false)                                                   \
    X(bit, OUT, input_stage_left, false)                                                  \
    X(bit, OUT, input_stage_right, false)                                                 \
    X(bit, OUT, input_stage_center, false)                                                \
    X(float, OUT, backgear_position, 0.0) /* mm from the left end */                      \
    X(float, OUT, midrange_position, 0.0)                                                 \
    X(float, OUT, input_stage_position, 0.0)                                              \
    X(bit, OUT, backgear_blocked, false) /* standing tooth on tooth */                    \
    X(bit, OUT, midrange_blocked, false)                                                  \
    X(bit, OUT, input_stage_blocked, false)                                               \
    X(float, OUT, gear_ratio, 0.0) /* spindle turns per motor turn; 0: the spindle is free */
