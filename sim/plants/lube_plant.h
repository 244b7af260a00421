// A deterministic model of the lubrication circuit: the pressure switch closes once the
// pump has run without a break for the rise time, and opens again once the pump has been
// off for the fall time. No HAL here, like the other plant models.
#pragma once

#include <cstdint>

namespace plant {

struct LubePlantConfig {
    std::int64_t rise_ns = 500000000;  // pump on this long until the switch closes
    std::int64_t fall_ns = 0;          // pump off this long until it opens (0: at once)
};

class LubePlant {
public:
    explicit LubePlant(const LubePlantConfig &config = {}) : config_(config) {}

    void step(std::int64_t dt_ns, bool pump_on);
    bool pressure_reached() const { return pressure_reached_; }

    // Times below 0 count as 0.
    void set_times(std::int64_t rise_ns, std::int64_t fall_ns);
    const LubePlantConfig &config() const { return config_; }

private:
    LubePlantConfig config_;
    std::int64_t on_ns_ = 0;   // pump on without a break, so far
    std::int64_t off_ns_ = 0;  // pump off without a break, so far
    bool pressure_reached_ = false;
};

}  // namespace plant
