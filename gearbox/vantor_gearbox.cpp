// The gearbox module's face to the host: registration of its one instance with its 32
// pins and its cycle function, the module-information records, and the control cycle.
#include "vantor_gearbox.h"

#include <rtapi.h>
#include <rtapi_app.h>

#include <cerrno>
#include <cstring>

#include "module_support.h"

int comp_id;
struct __comp_state *__comp_first_inst;
struct __comp_state *__comp_last_inst;

namespace {

constexpr const char *component_name = "vantor_gearbox";
constexpr const char *hal_prefix = "vantor-gearbox";
constexpr unsigned long funct_name_size = 48;

// The control cycle, called by the realtime thread once per period.
void _(void *arg, long period) {
    (void)arg;
    (void)period;
}

constexpr bool START_ZERO = true;
constexpr bool START_NONE = false;

int new_pin(hal_pin_dir_t dir, hal_bit_t **cell, const char *format, const char *prefix,
            bool write_start) {
    const int result = hal_pin_bit_newf(dir, cell, comp_id, format, prefix);
    if (result == 0 && write_start) {
        **cell = false;
    }
    return result;
}

int new_pin(hal_pin_dir_t dir, volatile real_t **cell, const char *format,
            const char *prefix, bool write_start) {
    const int result = hal_pin_float_newf(dir, cell, comp_id, format, prefix);
    if (result == 0 && write_start) {
        **cell = 0.0;
    }
    return result;
}

// Creates the instance, its pins in table order and its cycle function.
int export_instance(const char *prefix, long extra_arg) {
    (void)extra_arg;
    auto *inst = static_cast<__comp_state *>(hal_malloc(sizeof(__comp_state)));
    if (inst == nullptr) {
        return -ENOMEM;
    }
    std::memset(inst, 0, sizeof *inst);

#define VANTOR_CREATE_PIN(record, field, type, dir, start, description)                    \
    {                                                                                      \
        static constexpr auto format = module_support::make_pin_name_format(#field);       \
        const int result = new_pin(HAL_##dir, &inst->field, format.text, prefix, start);   \
        if (result != 0) {                                                                 \
            return result;                                                                 \
        }                                                                                  \
    }
    VANTOR_GEARBOX_PINS(VANTOR_CREATE_PIN)
#undef VANTOR_CREATE_PIN

    char funct_name[funct_name_size];
    rtapi_snprintf(funct_name, sizeof funct_name, "%s", prefix);
    const int result = hal_export_funct(funct_name, _, inst, 1, 0, comp_id);
    if (result != 0) {
        return result;
    }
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
    } else {
        hal_ready(comp_id);
    }
    return result;
}

extern "C" MODULE_EXPORTED void rtapi_app_exit(void) { hal_exit(comp_id); }

// Module information for the host's loader.
#define VANTOR_DIR_IN "in"
#define VANTOR_DIR_OUT "out"
#define VANTOR_START_START_ZERO "0"
#define VANTOR_START_START_NONE "None"
#define VANTOR_PIN_RECORD(record, field, type, dir, start, description)                    \
    MODULE_INFO_RECORD(rtapi_info_linuxcnc_##record,                                       \
                       "pin:" #field ":" #type ":0:" VANTOR_DIR_##dir ":" description ":"  \
                       VANTOR_START_##start ":None")

MODULE_INFO_RECORD(rtapi_info_license, "GPL")
MODULE_INFO_RECORD(rtapi_info_linuxcnc_14,
                   "component:vantor_gearbox:Controls the machine's gearbox to set the "
                   "requested spindle speed.")
MODULE_INFO_RECORD(rtapi_info_linuxcnc_15, "author:Vantor machine control team")
MODULE_INFO_RECORD(rtapi_info_linuxcnc_16, "license:GPL")
VANTOR_GEARBOX_PINS(VANTOR_PIN_RECORD)
MODULE_INFO_RECORD(rtapi_info_linuxcnc_49, "funct:_:1:")

// The names of all exported symbols, for the host's loader.
#define VANTOR_EXPORT_NAME(record, field, type, dir, start, description) \
    "rtapi_info_linuxcnc_" #record "\0"
__attribute__((used, section(".rtapi_export"))) static const char
    rtapi_export_names[] = "rtapi_app_main\0"
                           "rtapi_app_exit\0"
                           "rtapi_info_license\0"
                           "rtapi_info_linuxcnc_14\0"
                           "rtapi_info_linuxcnc_15\0"
                           "rtapi_info_linuxcnc_16\0" VANTOR_GEARBOX_PINS(VANTOR_EXPORT_NAME)
                               "rtapi_info_linuxcnc_49";

// The record numbers must run without a gap from 17 to 48, one per pin in table order.
namespace {
#define VANTOR_RECORD_NUMBER(record, field, type, dir, start, description) record,
constexpr int record_numbers[] = {VANTOR_GEARBOX_PINS(VANTOR_RECORD_NUMBER)};
#undef VANTOR_RECORD_NUMBER
constexpr bool records_are_consecutive() {
    for (unsigned i = 0; i < sizeof record_numbers / sizeof record_numbers[0]; ++i) {
        if (record_numbers[i] != 17 + static_cast<int>(i)) {
            return false;
        }
    }
    return true;
}
static_assert(sizeof record_numbers / sizeof record_numbers[0] == 32, "32 pins");
static_assert(records_are_consecutive(), "pin records are rtapi_info_linuxcnc_17 to _48");
}  // namespace
