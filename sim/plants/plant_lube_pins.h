// The pin table of plant_lube: the module creates its pins from it and its manual page
// lists them from it, so the two cannot disagree.
#pragma once

// type, direction, field, start value
#define PLANT_LUBE_PINS(X)                     \
    X(bit, IN, pump, false)                    \
    X(float, IN, rise_time, 0.5) /* seconds */ \
    X(float, IN, fall_time, 0.0) /* seconds */ \
    X(bit, OUT, pressure_reached, false)
