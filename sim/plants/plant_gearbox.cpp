// plant_gearbox: the gearbox's three shafts and nine position sensors as a HAL module, so
// halsim can wire vantor_gearbox to a gearbox that moves. Shift-motor outputs in, sensors
// out, named like the gearbox module's own pins. Every cycle: settings and faults from
// the pins, one step of the shaft model, then the sensors.
#include <gearbox_plant.h>
#include <rtapi.h>
#include <rtapi_app.h>
#include <vantor_common.h>

#include "plant_gearbox_pins.h"
#include "plant_module.h"

namespace {

struct plant_gearbox_t {
    PLANT_GEARBOX_PINS(PLANT_PIN_FIELD)
    plant::GearboxPlant plant;
    double placed_rpm = -1.0;
};

int comp_id;

int create_pins(plant_gearbox_t *inst, int comp_id, const char *prefix) {
    PLANT_GEARBOX_PINS(PLANT_CREATE_PIN)
    return 0;
}

// Places the shafts when place-gear changes to the rpm of a row of the gear table.
void place_requested_gear(plant_gearbox_t *inst) {
    const double rpm = *inst->place_gear;
    if (rpm == inst->placed_rpm || (rpm != rpm && inst->placed_rpm != inst->placed_rpm)) {
        return;
    }
    inst->placed_rpm = rpm;
    for (const pair_t &row : vantor_gears) {
        if (static_cast<double>(row.key) == rpm) {
            inst->plant.place_gear(row.value);
        }
    }
}

void write_sensors(plant_gearbox_t *inst) {
    hal_bit_t *const sensors[plant::SHAFT_COUNT][plant::SENSOR_COUNT] = {
        {inst->reducer_left, inst->reducer_right, inst->reducer_center},
        {inst->middle_left, inst->middle_right, inst->middle_center},
        {inst->input_left, inst->input_right, inst->input_center}};
    for (int shaft = 0; shaft < plant::SHAFT_COUNT; ++shaft) {
        for (int which = 0; which < plant::SENSOR_COUNT; ++which) {
            *sensors[shaft][which] = inst->plant.sensor(shaft, which);
        }
    }
    *inst->reducer_position = inst->plant.position_mm(plant::BACKGEAR);
    *inst->middle_position = inst->plant.position_mm(plant::MIDRANGE);
    *inst->input_position = inst->plant.position_mm(plant::INPUT_STAGE);
    *inst->reducer_blocked = inst->plant.blocked(plant::BACKGEAR);
    *inst->middle_blocked = inst->plant.blocked(plant::MIDRANGE);
    *inst->input_blocked = inst->plant.blocked(plant::INPUT_STAGE);
}

void cycle(void *arg, long period) {
    auto *inst = static_cast<plant_gearbox_t *>(arg);
    inst->plant.set_speeds(*inst->speed, *inst->low_speed);
    inst->plant.set_tooth_block(*inst->tooth_block, *inst->tooth_clear);
    inst->plant.set_sensors_stuck(plant::BACKGEAR, *inst->reducer_stuck);
    inst->plant.set_sensors_stuck(plant::MIDRANGE, *inst->middle_stuck);
    inst->plant.set_sensors_stuck(plant::INPUT_STAGE, *inst->input_stuck);
    place_requested_gear(inst);
    const bool reverse = *inst->reverse_direction;
    const bool low = *inst->motor_lowspeed;
    const plant::ShaftInputs inputs[plant::SHAFT_COUNT] = {
        {*inst->reducer_motor, reverse, low},
        {*inst->midrange_motor, reverse, low},
        {*inst->input_stage_motor, reverse, low}};
    inst->plant.step(period, inputs, *inst->spindle_travel);
    write_sensors(inst);
}

}  // namespace

extern "C" MODULE_EXPORTED int rtapi_app_main(void) {
    return plant_module::register_plant<plant_gearbox_t>("plant_gearbox", "plant-gearbox", &comp_id,
                                                         create_pins, cycle);
}

extern "C" MODULE_EXPORTED void rtapi_app_exit(void) {
    hal_exit(comp_id);
}

MODULE_INFO_RECORD(rtapi_info_license, "GPL")
MODULE_INFO_RECORD(rtapi_info_linuxcnc_14,
                   "component:plant_gearbox:Simulated gearbox shafts and position sensors.")
PLANT_EXPORT_LIST
