// What the three plant modules share: pin creation from a table and the registration
// steps every module goes through. Header only, so each module stays one shared library
// that reaches the host only through hal.h.
#pragma once

#include <hal.h>
#include <rtapi.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "module_support.h"

// The value type of a pin of a plant's table, by the table's type word.
#define PLANT_PIN_TYPE_bit hal_bit_t
#define PLANT_PIN_TYPE_float hal_float_t

// One pointer field of a plant's record for one row of its pin table.
#define PLANT_PIN_FIELD(type, dir, field, start) PLANT_PIN_TYPE_##type *field;

// Creates one row's pin, named "%s.field-with-hyphens", and writes its start value.
#define PLANT_CREATE_PIN(type, dir, field, start)                                         \
    {                                                                                     \
        static constexpr auto format = module_support::make_pin_name_format(#field);      \
        const int result =                                                                \
            plant_module::new_pin(HAL_##dir, &inst->field, comp_id, format.text, prefix); \
        if (result != 0) {                                                                \
            return result;                                                                \
        }                                                                                 \
        *inst->field = start;                                                             \
    }

namespace plant_module {

inline int new_pin(hal_pin_dir_t dir, hal_bit_t **cell, int comp_id, const char *format,
                   const char *prefix) {
    return hal_pin_bit_newf(dir, cell, comp_id, format, prefix);
}

inline int new_pin(hal_pin_dir_t dir, hal_float_t **cell, int comp_id, const char *format,
                   const char *prefix) {
    return hal_pin_float_newf(dir, cell, comp_id, format, prefix);
}

// Registers a plant: the component, its record in HAL memory (constructed in place),
// its pins, and its one function named after the prefix. Returns 0 or the failing
// code, after hal_exit for any failure past hal_init.
template <typename Record>
int register_plant(const char *component, const char *prefix, int *comp_id,
                   int (*create_pins)(Record *, int, const char *), void (*cycle)(void *, long)) {
    *comp_id = hal_init(component);
    if (*comp_id < 0) {
        return *comp_id;
    }
    int result = -ENOMEM;
    void *memory = hal_malloc(sizeof(Record));
    if (memory != nullptr) {
        auto *inst = new (memory) Record();
        result = create_pins(inst, *comp_id, prefix);
        if (result == 0) {
            result = hal_export_funct(prefix, cycle, inst, 1, 0, *comp_id);
        }
    }
    if (result != 0) {
        hal_exit(*comp_id);
        return result;
    }
    hal_ready(*comp_id);
    return 0;
}

}  // namespace plant_module

// The export list every plant carries: its entry points and two records.
#define PLANT_EXPORT_LIST MODULE_EXPORT_LIST("rtapi_info_linuxcnc_14")
