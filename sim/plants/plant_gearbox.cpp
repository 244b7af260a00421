// plant_gearbox: the gearbox's three shafts and nine position sensors as a HAL module, so
// halsim can wire vantor_gearbox to a gearbox that moves. Shift-motor outputs in, sensors
// out, named like the gearbox module's own pins, and the ratio of the gear the shafts mesh
// for plant_spindle. Every cycle: settings and faults from the pins, one step of the shaft
// model, then the sensors and the ratio.
#include <gearbox_plant.h>
#include <rtapi.h>
#include <rtapi_app.h>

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

// Places the shafts when place-gear changes to the rated speed of one of the gearbox's gears.
void place_requested_gear(plant_gearbox_t *inst) {
    const double rpm = *inst->place_gear;
    if (rpm == inst->placed_rpm || (rpm != rpm && inst->placed_rpm != inst->placed_rpm)) {
        return;
    }
    inst->placed_rpm = rpm;
    inst->plant.place_rated_gear(rpm);
}

// The model's outputs are all taken before the first pin is written: a pin store may
// alias any double or bit, so the reads would otherwise repeat after each one. The
// stores are spelled out: a table of the pin pointers would be copied and read back.
void write_sensors(plant_gearbox_t *inst) {
    const plant::GearboxPlant &model = inst->plant;
    const unsigned backgear = model.mask(plant::BACKGEAR);
    const unsigned midrange = model.mask(plant::MIDRANGE);
    const unsigned input = model.mask(plant::INPUT_STAGE);
    const double backgear_position = model.position_mm(plant::BACKGEAR);
    const double midrange_position = model.position_mm(plant::MIDRANGE);
    const double input_stage_position = model.position_mm(plant::INPUT_STAGE);
    const bool backgear_blocked = model.blocked(plant::BACKGEAR);
    const bool midrange_blocked = model.blocked(plant::MIDRANGE);
    const bool input_stage_blocked = model.blocked(plant::INPUT_STAGE);
    const double gear_ratio = model.gear_ratio();
    *inst->backgear_left = (backgear >> plant::LEFT) & 1;
    *inst->backgear_right = (backgear >> plant::RIGHT) & 1;
    *inst->backgear_center = (backgear >> plant::CENTER) & 1;
    *inst->midrange_left = (midrange >> plant::LEFT) & 1;
    *inst->midrange_right = (midrange >> plant::RIGHT) & 1;
    *inst->midrange_center = (midrange >> plant::CENTER) & 1;
    *inst->input_stage_left = (input >> plant::LEFT) & 1;
    *inst->input_stage_right = (input >> plant::RIGHT) & 1;
    *inst->input_stage_center = (input >> plant::CENTER) & 1;
    *inst->backgear_position = backgear_position;
    *inst->midrange_position = midrange_position;
    *inst->input_stage_position = input_stage_position;
    *inst->backgear_blocked = backgear_blocked;
    *inst->midrange_blocked = midrange_blocked;
    *inst->input_stage_blocked = input_stage_blocked;
    *inst->gear_ratio = gear_ratio;
}

void cycle(void *arg, long period) {
    auto *inst = static_cast<plant_gearbox_t *>(arg);
    // Every input is read before the model moves, as before any output is written.
    const double speed = *inst->speed;
    const double low_speed = *inst->low_speed;
    const bool tooth_block = *inst->tooth_block;
    const double tooth_clear = *inst->tooth_clear;
    const bool stuck[plant::SHAFT_COUNT] = {*inst->backgear_stuck, *inst->midrange_stuck,
                                            *inst->input_stage_stuck};
    const bool reverse = *inst->reverse_direction;
    const bool low = *inst->motor_lowspeed;
    const plant::ShaftInputs inputs[plant::SHAFT_COUNT] = {
        {*inst->backgear_motor, reverse, low},
        {*inst->midrange_motor, reverse, low},
        {*inst->input_stage_motor, reverse, low}};
    const double spindle_travel = *inst->spindle_travel;
    inst->plant.set_speeds(speed, low_speed);
    inst->plant.set_tooth_block(tooth_block, tooth_clear);
    inst->plant.set_sensors_stuck(plant::BACKGEAR, stuck[plant::BACKGEAR]);
    inst->plant.set_sensors_stuck(plant::MIDRANGE, stuck[plant::MIDRANGE]);
    inst->plant.set_sensors_stuck(plant::INPUT_STAGE, stuck[plant::INPUT_STAGE]);
    place_requested_gear(inst);
    inst->plant.step(period, inputs, spindle_travel);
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
