/*
 * Moves three gear shafts along their travel and derives from each position which sensor windows
 * it stands in and which gear ratio results. Each step sends every shaft through move_shaft, which
 * may stop it short of a window, and every position change ends in move_to, which refreshes the
 * cached sensor mask and ratio. Sensor readers see a frozen copy of the mask while a shaft is
 * stuck, but the ratio keeps following the live one. Settings are read from config_ on each step,
 * so changes apply from the next one.
 */
#include "gearbox_plant.h"

#include <algorithm>
#include <cmath>

namespace plant {

GearboxPlant::GearboxPlant(const GearboxPlantConfig &config) : config_(config) {
    for (int shaft = 0; shaft < SHAFT_COUNT; ++shaft) {
        // Earlier passes compute the ratio while later shafts still have a zero mask, which reads
        // as BETWEEN; the last pass leaves the right value.
        move_to(shaft, window_center_mm(CENTER));
    }
}

namespace {
// The position a shaft's live sensors show: the one window it stands in, else BETWEEN.
int position_of(std::uint8_t live_mask) {
    // Overlapping windows would set several bits, and that also counts as BETWEEN.
    switch (live_mask) {
        case 1:
            return LEFT;
        case 2:
            return RIGHT;
        case 4:
            return CENTER;
        default:
            return BETWEEN;
    }
}
}  // namespace

void GearboxPlant::move_to(int shaft, double mm) {
    // Must come first, since live_sensor reads the stored position.
    position_mm_[shaft] = mm;
    live_mask_[shaft] = static_cast<std::uint8_t>((live_sensor(shaft, LEFT) ? 1 : 0) |
                                                  (live_sensor(shaft, RIGHT) ? 2 : 0) |
                                                  (live_sensor(shaft, CENTER) ? 4 : 0));
    const int positions[SHAFT_COUNT] = {position_of(live_mask_[BACKGEAR]),
                                        position_of(live_mask_[MIDRANGE]),
                                        position_of(live_mask_[INPUT_STAGE])};
    // The qualifier is needed because the member gear_ratio() hides the namespace function.
    gear_ratio_ = plant::gear_ratio(positions);
}

void GearboxPlant::step(std::int64_t dt_ns, const ShaftInputs (&inputs)[SHAFT_COUNT]) {
    // With the angle fixed at 0 a blocked shaft sees no turn, so under a positive clearance it
    // waits until its motor goes off.
    step(dt_ns, inputs, 0.0);
}

void GearboxPlant::step(std::int64_t dt_ns, const ShaftInputs (&inputs)[SHAFT_COUNT],
                        double spindle_travel_deg) {
    if (dt_ns <= 0) {
        return;
    }
    const double dt_s = static_cast<double>(dt_ns) * 1e-9;
    for (int shaft = 0; shaft < SHAFT_COUNT; ++shaft) {
        move_shaft(shaft, inputs[shaft], dt_s, spindle_travel_deg);
    }
}

void GearboxPlant::move_shaft(int shaft, const ShaftInputs &in, double dt_s,
                              double spindle_travel_deg) {
    if (!in.motor_on) {
        // The next move starts afresh: teeth that met and slid in may meet again.
        blocked_[shaft] = false;
        cleared_window_[shaft] = -1;
        return;
    }
    if (blocked_[shaft]) {
        // Written as a negated >= so that a NaN angle keeps the shaft blocked. Blocked at 100
        // degrees with a clearance of 3, it is freed at 103.
        if (!(spindle_travel_deg - blocked_at_deg_[shaft] >= config_.tooth_clear_deg)) {
            return;
        }
        blocked_[shaft] = false;
        // The shaft still stands just outside this window, so without the exemption the loop below
        // would block it again at once. Other windows can still block it.
        cleared_window_[shaft] = blocked_window_[shaft];
    }
    const double speed = in.low_speed ? config_.low_speed_mm_per_s : config_.speed_mm_per_s;
    const double direction = in.reverse ? -1.0 : 1.0;
    const double from = position_mm_[shaft];
    const double to = std::clamp(from + speed * dt_s * direction, 0.0, config_.travel_mm);
    if (config_.tooth_block) {
        // Stops a hair outside the first window the move would enter, sensor still off.
        constexpr double stand_off_mm = 1e-3;
        const double half = config_.window_mm / 2.0;
        for (int window = 0; window < SENSOR_COUNT; ++window) {
            if (window == cleared_window_[shaft]) {
                continue;
            }
            const double center = window_center_mm(static_cast<Sensor>(window));
            // The edge met first in the direction of motion. With the default sizes the center
            // window spans 9.5 to 10.5: a move right from 9.48 to 9.52 stops at 9.499, and a move
            // left into it stops at 10.501.
            const double near_edge = center - direction * half;
            const bool outside = std::fabs(from - center) > half;
            const bool reaches = direction > 0 ? from < near_edge && to >= near_edge
                                               : from > near_edge && to <= near_edge;
            if (outside && reaches) {
                move_to(shaft, near_edge - direction * stand_off_mm);
                blocked_[shaft] = true;
                blocked_at_deg_[shaft] = spindle_travel_deg;
                blocked_window_[shaft] = window;
                return;
            }
        }
    }
    move_to(shaft, to);
}

bool GearboxPlant::sensor(int shaft, int which) const {
    return (mask(shaft) >> which) & 1;
}

bool GearboxPlant::live_sensor(int shaft, int which) const {
    const double half = config_.window_mm / 2.0;
    const double center = window_center_mm(static_cast<Sensor>(which));
    // Both edges count as inside.
    return std::fabs(position_mm_[shaft] - center) <= half;
}

std::uint8_t GearboxPlant::mask(int shaft) const {
    return stuck_[shaft] ? stuck_mask_[shaft] : live_mask_[shaft];
}

std::uint8_t GearboxPlant::live_mask(int shaft) const {
    return live_mask_[shaft];
}

void GearboxPlant::set_sensors_stuck(int shaft, bool stuck) {
    // Captures only on the change to stuck; repeated calls with true must not overwrite the held
    // values.
    if (stuck && !stuck_[shaft]) {
        stuck_mask_[shaft] = live_mask(shaft);
    }
    stuck_[shaft] = stuck;
}

namespace {
double usable_speed(double mm_per_s) {
    return std::isfinite(mm_per_s) && mm_per_s > 0.0 ? mm_per_s : 0.0;
}
}  // namespace

void GearboxPlant::set_speeds(double speed_mm_per_s, double low_speed_mm_per_s) {
    config_.speed_mm_per_s = usable_speed(speed_mm_per_s);
    config_.low_speed_mm_per_s = usable_speed(low_speed_mm_per_s);
}

// Switching the block off does not release a shaft that is already blocked; it still waits for the
// turn or for its motor to go off.
void GearboxPlant::set_tooth_block(bool on, double clear_deg) {
    config_.tooth_block = on;
    // A turn that is not a number never frees a shaft; an infinite one never does either.
    config_.tooth_clear_deg = clear_deg >= 0.0 ? clear_deg : 0.0;
}

std::uint32_t GearboxPlant::combined_mask() const {
    // Input stage center (4), midrange right (2) and backgear left (1) give 256 + 16 + 1 = 273.
    return static_cast<std::uint32_t>(mask(INPUT_STAGE)) << 6 |
           static_cast<std::uint32_t>(mask(MIDRANGE)) << 3 | mask(BACKGEAR);
}

void GearboxPlant::set_position_mm(int shaft, double mm) {
    move_to(shaft, std::clamp(mm, 0.0, config_.travel_mm));
    // A shaft put somewhere by hand no longer waits for the spindle.
    blocked_[shaft] = false;
}

void GearboxPlant::place_at(int shaft, Sensor which) {
    move_to(shaft, window_center_mm(which));
    blocked_[shaft] = false;
}

void GearboxPlant::place_gear(std::uint32_t combined_mask) {
    const int shafts[SHAFT_COUNT] = {BACKGEAR, MIDRANGE, INPUT_STAGE};
    for (int i = 0; i < SHAFT_COUNT; ++i) {
        // Takes three bits per shaft, lowest first: 273 yields 1, 2, 4, so left, right, center. A
        // field of 0 or with several bits leaves its shaft where it is.
        switch ((combined_mask >> (3 * i)) & 7) {
            case 1:
                place_at(shafts[i], LEFT);
                break;
            case 2:
                place_at(shafts[i], RIGHT);
                break;
            case 4:
                place_at(shafts[i], CENTER);
                break;
            default:
                break;
        }
    }
}

bool GearboxPlant::place_rated_gear(double rpm) {
    int positions[SHAFT_COUNT];
    if (!positions_for_rpm(rpm, positions)) {
        return false;
    }
    for (int shaft = 0; shaft < SHAFT_COUNT; ++shaft) {
        // BETWEEN names no window, so such a shaft keeps its place.
        if (positions[shaft] != BETWEEN) {
            place_at(shaft, static_cast<Sensor>(positions[shaft]));
        }
    }
    return true;
}

// The end windows lie against the ends of the travel.
double GearboxPlant::window_center_mm(Sensor which) const {
    // With a travel of 20 and windows 1 wide, the centers are 0.5, 19.5 and 10.
    const double half = config_.window_mm / 2.0;
    switch (which) {
        case LEFT:
            return half;
        case RIGHT:
            return config_.travel_mm - half;
        case CENTER:
            break;
    }
    return config_.travel_mm / 2.0;
}

}  // namespace plant
