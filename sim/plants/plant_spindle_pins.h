// The pin table of plant_spindle: the module creates its pins from it and its manual page
// lists them from it, so the two cannot disagree.
#pragma once

// type, direction, field, start value
#define PLANT_SPINDLE_PINS(X)                                                                 \
    X(bit, IN, forward, false)                                                                \
    X(bit, IN, reverse, false)                                                                \
    X(bit, IN, stop, false)      /* stop request: the drive is off while it is on */          \
    X(float, IN, speed_cmd, 0.0) /* rpm, 0 or more */                                         \
    X(bit, IN, twitch_cw, false)                                                              \
    X(bit, IN, twitch_ccw, false)                                                             \
    X(float, IN, accel, 2000.0)       /* rpm/s while the drive runs */                        \
    X(float, IN, coast, 1500.0)       /* rpm/s of run-down with the drive off */              \
    X(float, IN, twitch_speed, 10.0)  /* rpm while a twitch output is on */                   \
    X(float, OUT, speed, 0.0)         /* rpm, negative in reverse */                          \
    X(bit, OUT, stopped, true)        /* at or below 30 rpm, so a twitch counts as stopped */ \
    X(float, OUT, angle, 0.0)         /* degrees, 0 to 360 */                                 \
    X(float, OUT, travel, 0.0)        /* degrees turned in all, either way */                 \
    X(float, IN, at_speed_band, 0.02) /* fraction of speed-cmd that counts as reached */      \
    X(bit, OUT, at_speed, false)      /* the drive's speed-reached relay */
