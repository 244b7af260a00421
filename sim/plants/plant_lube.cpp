// plant_lube: the lubrication pump and its pressure switch as a HAL module, for halsim. The
// switch closes rise-time seconds after the pump goes on and opens fall-time seconds
// after it goes off.
#include <lube_plant.h>
#include <rtapi.h>
#include <rtapi_app.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "plant_lube_pins.h"
#include "plant_module.h"

namespace {

struct plant_lube_t {
    PLANT_LUBE_PINS(PLANT_PIN_FIELD)
    plant::LubePlant plant;
    // The time pins as last converted: they seldom change, and rounding is a library call.
    std::uint64_t rise_bits = 0;
    std::uint64_t fall_bits = 0;
    std::int64_t rise_ns = 0;
    std::int64_t fall_ns = 0;
    bool converted = false;
};

int comp_id;

int create_pins(plant_lube_t *inst, int comp_id, const char *prefix) {
    PLANT_LUBE_PINS(PLANT_CREATE_PIN)
    return 0;
}

// Seconds from a pin to nanoseconds; what is not a number, or beyond a century, is clamped.
std::int64_t to_ns(double seconds) {
    constexpr double limit_s = 3.0e9;
    if (!(seconds > 0.0)) {
        return 0;
    }
    return static_cast<std::int64_t>(std::llround((seconds < limit_s ? seconds : limit_s) * 1e9));
}

void cycle(void *arg, long period) {
    auto *inst = static_cast<plant_lube_t *>(arg);
    const double rise_s = *inst->rise_time;
    const double fall_s = *inst->fall_time;
    const auto rise_bits = std::bit_cast<std::uint64_t>(rise_s);
    const auto fall_bits = std::bit_cast<std::uint64_t>(fall_s);
    if (!inst->converted || rise_bits != inst->rise_bits || fall_bits != inst->fall_bits) {
        inst->rise_ns = to_ns(rise_s);
        inst->fall_ns = to_ns(fall_s);
        inst->rise_bits = rise_bits;
        inst->fall_bits = fall_bits;
        inst->converted = true;
    }
    inst->plant.set_times(inst->rise_ns, inst->fall_ns);
    inst->plant.step(period, *inst->pump);
    *inst->pressure_reached = inst->plant.pressure_reached();
}

}  // namespace

extern "C" MODULE_EXPORTED int rtapi_app_main(void) {
    return plant_module::register_plant<plant_lube_t>("plant_lube", "plant-lube", &comp_id,
                                                      create_pins, cycle);
}

extern "C" MODULE_EXPORTED void rtapi_app_exit(void) {
    hal_exit(comp_id);
}

MODULE_INFO_RECORD(rtapi_info_license, "GPL")
MODULE_INFO_RECORD(rtapi_info_linuxcnc_14,
                   "component:plant_lube:Simulated lubrication pump and pressure switch.")
PLANT_EXPORT_LIST
