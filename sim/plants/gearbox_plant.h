// A deterministic model of the gearbox's three shafts: each has a position along its
// travel, moved by its shift motor (toward left with reverse-direction on, toward right
// with it off, slower with motor-lowspeed), and three position sensors, one window at
// each end and one in the middle. No HAL here: the tests and the simulator's plant_gearbox
// module both drive this one model.
//
// Two faults a real gearbox shows can be switched on: tooth on tooth (a shaft that is
// about to mesh stops just outside a sensor window until the spindle has turned a
// little, which is what the spindle twitch is for) and stuck sensors (a shaft's three
// sensors keep showing what they showed when the fault began).
//
// Which gear the shafts' positions mesh, and so how the spindle is driven, is the gear
// train's (gear_train.h); it follows where the shafts really stand, not what stuck
// sensors show.
#pragma once

#include <cstdint>

#include "gear_train.h"

namespace plant {

struct ShaftInputs {
    bool motor_on;
    bool reverse;  // toward left
    bool low_speed;
};

struct GearboxPlantConfig {
    double travel_mm = 20.0;           // left end at 0, right end at travel_mm
    double window_mm = 1.0;            // width of each sensor window
    double speed_mm_per_s = 40.0;      // normal travel speed
    double low_speed_mm_per_s = 10.0;  // with motor-lowspeed
    bool tooth_block = false;          // teeth meet before each window until the spindle turns
    double tooth_clear_deg = 3.0;      // spindle turn that lets a blocked shaft mesh
};

class GearboxPlant {
public:
    explicit GearboxPlant(const GearboxPlantConfig &config = {});

    // Advances every shaft by dt_ns of motion under its inputs; positions stay within
    // the travel.
    void step(std::int64_t dt_ns, const ShaftInputs (&inputs)[SHAFT_COUNT]);
    // The same, with the spindle's total turned angle so far (it only grows), which frees
    // a shaft blocked tooth on tooth once it has grown by tooth_clear_deg.
    void step(std::int64_t dt_ns, const ShaftInputs (&inputs)[SHAFT_COUNT],
              double spindle_travel_deg);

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
    // Puts the shafts in the positions of the gear rated at rpm (gear_train.h's
    // positions_for_rpm); false, and nothing moves, when no gear is.
    bool place_rated_gear(double rpm);

    // Spindle turns per drive motor turn in the gear the shafts mesh; 0 in neutral, with a
    // shaft between its positions or standing tooth on tooth.
    double gear_ratio() const { return gear_ratio_; }

    // True while a shaft stands tooth on tooth, waiting for the spindle to turn.
    bool blocked(int shaft) const { return blocked_[shaft]; }
    // A stuck shaft's sensors hold the values they had when it got stuck.
    void set_sensors_stuck(int shaft, bool stuck);
    bool sensors_stuck(int shaft) const { return stuck_[shaft]; }

    // Speeds that are not finite and above 0 count as 0 (the shaft does not move).
    void set_speeds(double speed_mm_per_s, double low_speed_mm_per_s);
    void set_tooth_block(bool on, double clear_deg);

    const GearboxPlantConfig &config() const { return config_; }

private:
    double window_center_mm(Sensor which) const;
    bool live_sensor(int shaft, int which) const;
    std::uint8_t live_mask(int shaft) const;
    // Every change of a position goes through here, so the sensors are worked out once
    // per move instead of at every read.
    void move_to(int shaft, double mm);
    void move_shaft(int shaft, const ShaftInputs &in, double dt_s, double spindle_travel_deg);

    GearboxPlantConfig config_;
    double position_mm_[SHAFT_COUNT];
    std::uint8_t live_mask_[SHAFT_COUNT] = {};  // the sensors the positions give
    double gear_ratio_ = 0.0;                   // of the positions
    bool blocked_[SHAFT_COUNT] = {};
    double blocked_at_deg_[SHAFT_COUNT] = {};
    int blocked_window_[SHAFT_COUNT] = {-1, -1, -1};
    int cleared_window_[SHAFT_COUNT] = {-1, -1, -1};  // window this move may enter freely
    bool stuck_[SHAFT_COUNT] = {};
    std::uint8_t stuck_mask_[SHAFT_COUNT] = {};
};

}  // namespace plant
