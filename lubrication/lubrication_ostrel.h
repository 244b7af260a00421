// The lubrication module's pins and instance record. The pin table is the one
// description of every pin: record fields, pin creation and module records.
#ifndef LUBRICATION_OSTREL_H
#define LUBRICATION_OSTREL_H

#include <hal.h>

// X(record, field, dir, description): all four are bit pins written false right after
// creation; the HAL name is the prefix, '.', and the field with '-' for '_'.
#define LUBRICATION_OSTREL_PINS(X)                                  \
    X(17, machine_enable, IN, "Linux_cnc machine enable")           \
    X(18, lub_out, OUT, "Lubrication pin")                          \
    X(19, lub_pressure_reached, IN, "Lubrication pressure reached") \
    X(20, last_machine_enable, OUT, "")

#define LUBRICATION_FIELD(record, field, dir, description) hal_bit_t *field;

struct __comp_state {
    struct __comp_state *_next;
    LUBRICATION_OSTREL_PINS(LUBRICATION_FIELD)
};

#undef LUBRICATION_FIELD

extern int comp_id;
extern struct __comp_state *__comp_first_inst;
extern struct __comp_state *__comp_last_inst;

#endif
