// The gearbox plant's shafts in halsim's SVG: each shaft position on the travel's scale,
// with the left, center and right sensor windows behind it.
#include <lane_look.h>

#include "gearbox_plant.h"

namespace {

std::optional<halsim::LaneLook> shaft_position(const std::string &name) {
    const std::string prefix = "plant-gearbox.";
    const std::string suffix = "-position";
    if (name.rfind(prefix, 0) != 0 || name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const plant::GearboxPlantConfig shafts;
    const double travel = shafts.travel_mm;
    const double window = shafts.window_mm;
    return halsim::LaneLook{0.0,
                            travel,
                            {{"left", 0.0, window},
                             {"center", (travel - window) / 2.0, (travel + window) / 2.0},
                             {"right", travel - window, travel}}};
}

[[maybe_unused]] const bool registered = halsim::register_lane_look(shaft_position);

}  // namespace
