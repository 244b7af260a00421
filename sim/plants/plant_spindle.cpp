// plant_spindle: the spindle and its drive as a HAL module, for halsim. The drive runs while
// forward or reverse (not both) is on, no stop is requested and the commanded speed is
// above 0; otherwise the spindle coasts down, or crawls while a twitch output is on.
// stopped is the standstill sensor the gearbox waits for; at-speed is the drive's own
// speed-reached relay, which the machine's logic takes as the proof of speed.
#include <rtapi.h>
#include <rtapi_app.h>
#include <spindle_plant.h>

#include <cmath>

#include "plant_module.h"
#include "plant_spindle_pins.h"

namespace {

struct plant_spindle_t {
    PLANT_SPINDLE_PINS(PLANT_PIN_FIELD)
    plant::SpindlePlant plant;
};

int comp_id;

int create_pins(plant_spindle_t *inst, int comp_id, const char *prefix) {
    PLANT_SPINDLE_PINS(PLANT_CREATE_PIN)
    return 0;
}

void cycle(void *arg, long period) {
    auto *inst = static_cast<plant_spindle_t *>(arg);
    inst->plant.set_rates(*inst->accel, *inst->coast, *inst->twitch_speed);
    const bool forward = *inst->forward;
    const bool reverse = *inst->reverse;
    const double command = *inst->speed_cmd;
    const double magnitude = std::isfinite(command) ? std::fabs(command) : 0.0;
    // A drive asked for 0 rpm holds no speed, so a twitch can still turn the spindle (in
    // neutral, or when a shift began with the spindle standing).
    const bool run = forward != reverse && !*inst->stop && magnitude > 0.0;
    const double target = reverse ? -magnitude : magnitude;
    inst->plant.step(period, run, target, *inst->twitch_cw, *inst->twitch_ccw);
    *inst->speed = inst->plant.speed_rpm();
    *inst->stopped = inst->plant.stopped();
    *inst->angle = inst->plant.angle_deg();
    *inst->travel = inst->plant.travel_deg();
    *inst->at_speed = run && inst->plant.reached(target, *inst->at_speed_band);
}

}  // namespace

extern "C" MODULE_EXPORTED int rtapi_app_main(void) {
    return plant_module::register_plant<plant_spindle_t>("plant_spindle", "plant-spindle", &comp_id,
                                                         create_pins, cycle);
}

extern "C" MODULE_EXPORTED void rtapi_app_exit(void) {
    hal_exit(comp_id);
}

MODULE_INFO_RECORD(rtapi_info_license, "GPL")
MODULE_INFO_RECORD(rtapi_info_linuxcnc_14,
                   "component:plant_spindle:Simulated spindle with drive and standstill sensor.")
PLANT_EXPORT_LIST
