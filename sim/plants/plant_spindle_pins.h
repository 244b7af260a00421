// The pin table of plant_spindle: the module creates its pins from it and its manual page
// lists them from it, so the two cannot disagree.
#pragma once

#include "gear_train.h"

// type, direction, field, start value
#define PLANT_SPINDLE_PINS(X)                                                                   \
    X(bit, IN, forward, false)                                                                  \
    X(bit, IN, reverse, false)                                                                  \
    X(bit, IN, stop, false)       /* stop request: the drive is off while it is on */           \
    X(bit, IN, fast, false)       /* the drive's fast range */                                  \
    X(bit, IN, slow, false)       /* the drive's slow range */                                  \
    X(float, IN, gear_ratio, 0.0) /* of the gear in mesh (plant-gearbox.gear-ratio) */          \
    X(bit, IN, twitch_cw, false)                                                                \
    X(bit, IN, twitch_ccw, false)                                                               \
    X(float, IN, accel, 2000.0)                      /* rpm/s while the drive runs */           \
    X(float, IN, coast, 1500.0)                      /* rpm/s of run-down with the drive off */ \
    X(float, IN, twitch_speed, 10.0)                 /* rpm while a twitch output is on */      \
    X(float, IN, motor_fast, plant::RATED_MOTOR_RPM) /* motor rpm in the fast range */          \
    X(float, IN, motor_slow, plant::RATED_MOTOR_RPM / 2) /* and in the slow range */            \
    X(float, OUT, speed, 0.0)                            /* rpm, negative in reverse */         \
    X(bit, OUT, stopped, true)        /* at or below 30 rpm, so a twitch counts as stopped */   \
    X(float, OUT, angle, 0.0)         /* degrees, 0 to 360 */                                   \
    X(float, OUT, travel, 0.0)        /* degrees turned in all, either way */                   \
    X(float, IN, at_speed_band, 0.02) /* fraction of the gear's speed that counts as reached */ \
    X(bit, OUT, at_speed, false)      /* the drive's speed-reached relay */                     \
    X(float, OUT, drive_speed, 0.0)   /* rpm the range and the gear give, 0 or more */
