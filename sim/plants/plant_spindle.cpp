// plant_spindle: the spindle and its drive as a HAL module, for halsim. The drive has no
// speed input: it runs its motor at the fast or the slow speed its range inputs select,
// while forward or reverse (not both) is on and no stop is requested, and the spindle
// turns at that times the gear ratio plant_gearbox reports; with no gear in mesh, or the
// drive off, the spindle coasts down, or crawls while a twitch output is on. stopped is
// the standstill sensor the gearbox waits for; at-speed is the drive's own speed-reached
// relay, which the machine's logic takes as the proof of speed.
#include <rtapi.h>
#include <rtapi_app.h>
#include <spindle_plant.h>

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
    inst->plant.set_motor_speeds(*inst->motor_fast, *inst->motor_slow);
    const plant::DriveInputs drive = {*inst->forward, *inst->reverse, *inst->stop, *inst->fast,
                                      *inst->slow};
    inst->plant.drive(period, drive, *inst->gear_ratio, *inst->twitch_cw, *inst->twitch_ccw);
    *inst->speed = inst->plant.speed_rpm();
    *inst->stopped = inst->plant.stopped();
    *inst->angle = inst->plant.angle_deg();
    *inst->travel = inst->plant.travel_deg();
    *inst->at_speed = inst->plant.speed_reached(*inst->at_speed_band);
    *inst->drive_speed = inst->plant.drive_rpm();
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
