// One lubrication run after each machine enable: lub-out stays on from the first
// enabled cycle until lub-pressure-reached, then off until the machine has been
// disabled and enabled again. The one bit of memory is the output pin
// last-machine-enable, read back every cycle.
#include "lubrication_ostrel.h"

#include <rtapi.h>
#include <rtapi_app.h>

#include <cerrno>
#include <cstring>

#include "module_support.h"

// Set by rtapi_app_main before anything else, because export_instance passes it as the owner of
// the pins and the function, and rtapi_app_exit gives it back to hal_exit.
int comp_id;
struct __comp_state *__comp_first_inst;
struct __comp_state *__comp_last_inst;

namespace {

// The component name keeps its underscore, while the HAL names of the pins and the function are
// built from the hyphenated prefix below.
constexpr const char *component_name = "lubrication_ostrel";
constexpr const char *hal_prefix = "lubrication-ostrel";
constexpr unsigned long funct_name_size = 48;

// The cycle: each test reads its pin anew.
void _(void *arg, long period) {
    (void)period;
    // The instance pointer arrives as the argument that export_instance registered together with
    // this function.
    auto *__comp_inst = static_cast<__comp_state *>(arg);
    // While the pump runs, last-machine-enable is left false, so this test holds again in the next
    // cycle. Once pressure arrives the else branch sets it true, which blocks another run even if
    // the pressure drops while the machine stays enabled. If pressure is already present at
    // enable, the pump does not start.
    if (*__comp_inst->machine_enable && !*__comp_inst->last_machine_enable &&
        !*__comp_inst->lub_pressure_reached) {
        *__comp_inst->lub_out = true;
    } else {
        *__comp_inst->lub_out = false;
        *__comp_inst->last_machine_enable = true;
    }
    // A disabled cycle has just gone through the else branch and set last-machine-enable to true.
    // This second test must therefore come after it, to put the bit back to false in the same
    // cycle and arm the next enable.
    if (!*__comp_inst->machine_enable && *__comp_inst->last_machine_enable) {
        *__comp_inst->last_machine_enable = false;
        *__comp_inst->lub_out = false;
    }
}

// Returns 0 or a negative code at the first step that fails. It releases nothing itself: the
// caller's hal_exit does that.
int export_instance(const char *prefix, long extra_arg) {
    (void)extra_arg;
    auto *inst = static_cast<__comp_state *>(hal_malloc(sizeof(__comp_state)));
    if (inst == nullptr) {
        return -ENOMEM;
    }
    // A null _next marks the end of the instance list.
    std::memset(inst, 0, sizeof *inst);

// A failing pin returns from export_instance itself. The false is written last because the field
// points at a value only after the pin is created. For lub_out the format is "%s.lub-out", giving
// "lubrication-ostrel.lub-out".
#define LUBRICATION_CREATE_PIN(record, field, dir, description)                      \
    {                                                                                \
        static constexpr auto format = module_support::make_pin_name_format(#field); \
        const int result =                                                           \
            hal_pin_bit_newf(HAL_##dir, &inst->field, comp_id, format.text, prefix); \
        if (result != 0) {                                                           \
            return result;                                                           \
        }                                                                            \
        *inst->field = false;                                                        \
    }
    LUBRICATION_OSTREL_PINS(LUBRICATION_CREATE_PIN)
#undef LUBRICATION_CREATE_PIN

    char funct_name[funct_name_size];
    rtapi_snprintf(funct_name, sizeof funct_name, "%s", prefix);
    // Exported after all pins exist, since the cycle dereferences each of them without a check.
    // The 1 and 0 declare floating point use and no reentrancy.
    const int result = hal_export_funct(funct_name, _, inst, 1, 0, comp_id);
    if (result != 0) {
        return result;
    }
    // Linking comes last, so an instance whose setup failed is not left in the list.
    if (__comp_last_inst != nullptr) {
        __comp_last_inst->_next = inst;
    }
    __comp_last_inst = inst;
    if (__comp_first_inst == nullptr) {
        __comp_first_inst = inst;
    }
    return 0;
}

}  // namespace

extern "C" MODULE_EXPORTED int rtapi_app_main(void) {
    comp_id = hal_init(component_name);
    if (comp_id < 0) {
        return comp_id;
    }
    const int result = export_instance(hal_prefix, 0);
    if (result != 0) {
        hal_exit(comp_id);
        return result;
    }
    // Reported only when pins and function are complete.
    hal_ready(comp_id);
    return 0;
}

extern "C" MODULE_EXPORTED void rtapi_app_exit(void) {
    hal_exit(comp_id);
}

// Module information for the host's loader.
#define LUBRICATION_DIR_IN "in"
#define LUBRICATION_DIR_OUT "out"
// The first table row becomes rtapi_info_linuxcnc_17 with the text
// "pin:machine_enable:bit:0:in:Linux_cnc machine enable:false:None". The field keeps its
// underscores here, unlike in the HAL name.
#define LUBRICATION_PIN_RECORD(record, field, dir, description)                                    \
    MODULE_INFO_RECORD(rtapi_info_linuxcnc_##record, "pin:" #field ":bit:0:" LUBRICATION_DIR_##dir \
                       ":" description ":false:None")

MODULE_INFO_RECORD(rtapi_info_license, "GPL")
MODULE_INFO_RECORD(rtapi_info_linuxcnc_14,
                   "component:lubrication_ostrel:Controls the lubrication of the machine.")
MODULE_INFO_RECORD(rtapi_info_linuxcnc_15, "author:Vantor machine control team")
MODULE_INFO_RECORD(rtapi_info_linuxcnc_16, "license:GPL")
LUBRICATION_OSTREL_PINS(LUBRICATION_PIN_RECORD)
MODULE_INFO_RECORD(rtapi_info_linuxcnc_21, "funct:_:1:")

#define LUBRICATION_EXPORT_NAME(record, field, dir, description) "rtapi_info_linuxcnc_" #record "\0"
MODULE_EXPORT_LIST(
    "rtapi_info_linuxcnc_14\0"
    "rtapi_info_linuxcnc_15\0"
    "rtapi_info_linuxcnc_16\0" LUBRICATION_OSTREL_PINS(
        LUBRICATION_EXPORT_NAME) "rtapi_info_linuxcnc_21")
