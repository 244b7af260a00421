#include "gearbox_plant.h"

#include <algorithm>
#include <cmath>

namespace plant {

GearboxPlant::GearboxPlant(const GearboxPlantConfig &config) : config_(config) {
    for (double &position : position_mm_) {
        position = window_center_mm(CENTER);
    }
}

void GearboxPlant::step(std::int64_t dt_ns, const ShaftInputs (&inputs)[SHAFT_COUNT]) {
    if (dt_ns <= 0) {
        return;
    }
    const double dt_s = static_cast<double>(dt_ns) * 1e-9;
    for (int shaft = 0; shaft < SHAFT_COUNT; ++shaft) {
        const ShaftInputs &in = inputs[shaft];
        if (!in.motor_on) {
            continue;
        }
        const double speed = in.low_speed ? config_.low_speed_mm_per_s : config_.speed_mm_per_s;
        const double moved = speed * dt_s * (in.reverse ? -1.0 : 1.0);
        position_mm_[shaft] = std::clamp(position_mm_[shaft] + moved, 0.0, config_.travel_mm);
    }
}

bool GearboxPlant::sensor(int shaft, int which) const {
    const double half = config_.window_mm / 2.0;
    const double center = window_center_mm(static_cast<Sensor>(which));
    return std::fabs(position_mm_[shaft] - center) <= half;
}

std::uint8_t GearboxPlant::mask(int shaft) const {
    return static_cast<std::uint8_t>((sensor(shaft, LEFT) ? 1 : 0) | (sensor(shaft, RIGHT) ? 2 : 0) |
                                     (sensor(shaft, CENTER) ? 4 : 0));
}

std::uint32_t GearboxPlant::combined_mask() const {
    return static_cast<std::uint32_t>(mask(INPUT_STAGE)) << 6 |
           static_cast<std::uint32_t>(mask(MIDRANGE)) << 3 | mask(BACKGEAR);
}

void GearboxPlant::set_position_mm(int shaft, double mm) {
    position_mm_[shaft] = std::clamp(mm, 0.0, config_.travel_mm);
}

void GearboxPlant::place_at(int shaft, Sensor which) {
    position_mm_[shaft] = window_center_mm(which);
}

void GearboxPlant::place_gear(std::uint32_t combined_mask) {
    const int shafts[SHAFT_COUNT] = {BACKGEAR, MIDRANGE, INPUT_STAGE};
    for (int i = 0; i < SHAFT_COUNT; ++i) {
        switch ((combined_mask >> (3 * i)) & 7) {
        case 1: place_at(shafts[i], LEFT); break;
        case 2: place_at(shafts[i], RIGHT); break;
        case 4: place_at(shafts[i], CENTER); break;
        default: break;
        }
    }
}

// The end windows lie against the ends of the travel.
double GearboxPlant::window_center_mm(Sensor which) const {
    const double half = config_.window_mm / 2.0;
    switch (which) {
    case LEFT: return half;
    case RIGHT: return config_.travel_mm - half;
    case CENTER: break;
    }
    return config_.travel_mm / 2.0;
}

}  // namespace plant
