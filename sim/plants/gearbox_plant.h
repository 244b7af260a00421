// A deterministic model of the gearbox's three shafts: each has a position along its
// travel, moved by its shift motor (toward left with reverse-direction on, toward right
// with it off, slower with motor-lowspeed), and three position sensors, one window at
// each end and one in the middle. No HAL here: the tests and the simulator's sim_gearbox
// module both drive this one model.
#pragma once

#include <cstdint>

namespace plant {

enum Shaft : int { BACKGEAR = 0, MIDRANGE = 1, INPUT_STAGE = 2 };
enum Sensor : int { LEFT = 0, RIGHT = 1, CENTER = 2 };
constexpr int SHAFT_COUNT = 3;
constexpr int SENSOR_COUNT = 3;

struct ShaftInputs {
    bool motor_on;
    bool reverse;    // toward left
    bool low_speed;
};

struct GearboxPlantConfig {
    double travel_mm = 20.0;           // left end at 0, right end at travel_mm
    double window_mm = 1.0;            // width of each sensor window
    double speed_mm_per_s = 40.0;      // normal travel speed
    double low_speed_mm_per_s = 10.0;  // with motor-lowspeed
};

class GearboxPlant {
public:
    explicit GearboxPlant(const GearboxPlantConfig &config = {});

    // Advances every shaft by dt_ns of motion under its inputs; positions stay within
    // the travel.
    void step(std::int64_t dt_ns, const ShaftInputs (&inputs)[SHAFT_COUNT]);

    bool sensor(int shaft, int which) const;
    // Sensors as a shaft mask: left 1, right 2, center 4.
    std::uint8_t mask(int shaft) const;
    // input stage << 6 | midrange << 3 | backgear.
    std::uint32_t combined_mask() const;

    double position_mm(int shaft) const { return position_mm_[shaft]; }
    void set_position_mm(int shaft, double mm);
    // Puts a shaft in the middle of one sensor's window.
    void place_at(int shaft, Sensor which);
    // Puts every shaft that a combined mask involves at the sensor it names (a gear
    // table row's mask gives that gear's positions).
    void place_gear(std::uint32_t combined_mask);

    const GearboxPlantConfig &config() const { return config_; }

private:
    double window_center_mm(Sensor which) const;

    GearboxPlantConfig config_;
    double position_mm_[SHAFT_COUNT];
};

}  // namespace plant
