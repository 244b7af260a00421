// How the SVG draws the lane of a traced signal that a plant knows more about than its
// values: a fixed scale, and named bands behind the path (a sensor's window, say).
// Plants register a rule here, at start-up; the simulator itself names no plant.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace halsim {

struct LaneBand {
    std::string name;  // written at the right of the band
    double low;
    double high;
};

struct LaneLook {
    double low;  // the lane's scale, whatever values are traced
    double high;
    std::vector<LaneBand> bands;
};

// For the name of a traced float signal, the look its plant gives the lane, or nothing.
using LaneLookRule = std::optional<LaneLook> (*)(const std::string &signal_name);

inline std::vector<LaneLookRule> &lane_look_rules() {
    static std::vector<LaneLookRule> rules;
    return rules;
}

// For a plant's registrar: `const bool registered = halsim::register_lane_look(rule);`.
inline bool register_lane_look(LaneLookRule rule) {
    lane_look_rules().push_back(rule);
    return true;
}

// The look of the first rule that knows the name.
inline std::optional<LaneLook> lane_look(const std::string &signal_name) {
    for (const LaneLookRule rule : lane_look_rules()) {
        if (auto look = rule(signal_name)) {
            return look;
        }
    }
    return std::nullopt;
}

}  // namespace halsim
