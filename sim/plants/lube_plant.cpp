/*
 * Times unbroken pump-on and pump-off stretches and flips the pressure switch when one reaches its
 * threshold; between thresholds the switch keeps its state.
 */
#include "lube_plant.h"

#include <algorithm>
#include <limits>

namespace plant {
namespace {

// Long runs must not overflow the counters; they only ever need to pass a threshold.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    // Compares before adding, as signed overflow is undefined; b must not be negative, which step
    // ensures.
    return a > std::numeric_limits<std::int64_t>::max() - b
               ? std::numeric_limits<std::int64_t>::max()
               : a + b;
}

}  // namespace

void LubePlant::step(std::int64_t dt_ns, bool pump_on) {
    if (dt_ns <= 0) {
        return;
    }
    if (pump_on) {
        // Any change of the pump restarts the opposite count, so short runs do not add up.
        off_ns_ = 0;
        on_ns_ = add_saturating(on_ns_, dt_ns);
        if (on_ns_ >= config_.rise_ns) {
            pressure_reached_ = true;
        }
    } else {
        on_ns_ = 0;
        off_ns_ = add_saturating(off_ns_, dt_ns);
        if (off_ns_ >= config_.fall_ns) {
            pressure_reached_ = false;
        }
    }
}

void LubePlant::set_times(std::int64_t rise_ns, std::int64_t fall_ns) {
    config_.rise_ns = std::max<std::int64_t>(rise_ns, 0);
    config_.fall_ns = std::max<std::int64_t>(fall_ns, 0);
}

}  // namespace plant
