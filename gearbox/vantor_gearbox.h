// The gearbox module's pins and instance record. The pin table below is the one
// description of every pin: it lays out the record's fields, drives pin creation and
// spells the module-information records.
#ifndef VANTOR_GEARBOX_H
#define VANTOR_GEARBOX_H

#include <hal.h>

// X(record, field, type, dir, start, description), in creation order:
//   record       number of the pin's module-information symbol rtapi_info_linuxcnc_N
//   field        instance field; the HAL name is the prefix, '.', field with '-' for '_'
//   type         bit or float
//   dir          IN or OUT
//   start        START_ZERO: written false / 0.0 after creation; START_NONE: left as the
//                host made it
//   description  text of the pin's record
#define VANTOR_GEARBOX_PINS(X)                                                            \
    X(17, spindle_speed_in_abs, float, IN, START_ZERO,                                    \
      "Desired spindle speed in rotations per minute, always positive regardless of "     \
      "spindle direction.")                                                               \
    X(18, spindle_speed_out, float, OUT, START_ZERO,                                      \
      "Actual spindle speed feedback in rotations per minute")                            \
    X(19, reducer_left, bit, IN, START_NONE, "MESA 7i84 INPUT  0: 28X2-11")               \
    X(20, reducer_right, bit, IN, START_NONE, "MESA 7i84 INPUT  1: 28X2-12")              \
    X(21, reducer_center, bit, IN, START_NONE, "MESA 7i84 INPUT  2: 28X2-13")             \
    X(22, middle_left, bit, IN, START_NONE, "MESA 7i84 INPUT  4: 28X2-15")                \
    X(23, middle_right, bit, IN, START_NONE, "MESA 7i84 INPUT  5: 28X2-16")               \
    X(24, middle_center, bit, IN, START_NONE, "MESA 7i84 INPUT  6: 28X2-17")              \
    X(25, input_left, bit, IN, START_NONE, "MESA 7i84 INPUT  8: 28X2-19")                 \
    X(26, input_right, bit, IN, START_NONE, "MESA 7i84 INPUT  9: 28X2-20")                \
    X(27, input_center, bit, IN, START_NONE, "MESA 7i84 INPUT 10: 28X2-21")               \
    X(28, spindle_stopped, bit, IN, START_ZERO, "MESA 7i84 INPUT 19: TB2-4")              \
    X(29, stop_spindle, bit, OUT, START_ZERO, "Start or stop spindle")                    \
    X(30, spindle_at_speed, bit, OUT, START_ZERO, "")                                     \
    X(31, motor_lowspeed, bit, OUT, START_ZERO, "MESA 7i84 OUTPUT 0: 28X1-8")             \
    X(32, reducer_motor, bit, OUT, START_ZERO, "MESA 7i84 OUTPUT 1: 28X1-9")              \
    X(33, midrange_motor, bit, OUT, START_ZERO, "MESA 7i84 OUTPUT 2: 28X1-10")            \
    X(34, input_stage_motor, bit, OUT, START_ZERO, "MESA 7i84 OUTPUT 3: 28X1-11")         \
    X(35, reverse_direction, bit, OUT, START_ZERO, "MESA 7i84 OUTPUT 4: 28X1-12")         \
    X(36, start_gear_shift, bit, OUT, START_ZERO, "MESA 7i84 OUTPUT 5: 28X1-13")          \
    X(37, twitch_cw, bit, OUT, START_ZERO, "MESA 7i84 OUTPUT 6: 28X1-14")                 \
    X(38, twitch_ccw, bit, OUT, START_ZERO, "MESA 7i84 OUTPUT 7: 28X1-15")                \
    X(39, estop_out, bit, OUT, START_ZERO,                                                \
      "This pin will trigger emergency stop in case of an unrecoverably fatal error.")    \
    X(40, estop_in, bit, IN, START_NONE,                                                  \
      "This pin notifies us that an emergency stop was triggered outside the component.") \
    X(41, kusapin, bit, OUT, START_ZERO, "MESA 7i66 Output 1 C1")                         \
    X(42, spindle_enable, bit, IN, START_ZERO, "Input for Gearbox control")               \
    X(43, spindle_fwd, bit, IN, START_ZERO, "")                                           \
    X(44, spindle_rev, bit, IN, START_ZERO, "")                                           \
    X(45, spindle_fwd_out, bit, OUT, START_ZERO, "")                                      \
    X(46, spindle_rev_out, bit, OUT, START_ZERO, "")                                      \
    X(47, spindle_fast_out, bit, OUT, START_ZERO, "")                                     \
    X(48, spindle_slow_out, bit, OUT, START_ZERO, "")

#define VANTOR_FIELD_TYPE_bit hal_bit_t *
#define VANTOR_FIELD_TYPE_float volatile real_t *
#define VANTOR_FIELD(record, field, type, dir, start, description) VANTOR_FIELD_TYPE_##type field;

// The instance record, in HAL memory: the list link, then one pointer per pin.
struct __comp_state {
    struct __comp_state *_next;
    VANTOR_GEARBOX_PINS(VANTOR_FIELD)
};

#undef VANTOR_FIELD

// The component's id and its instance list (one instance).
extern int comp_id;
extern struct __comp_state *__comp_first_inst;
extern struct __comp_state *__comp_last_inst;

// The control cycle's own state, kept across cycles.
struct tree_node;
extern struct tree_node *g_tree_rpm;   // gear rows by rpm, built at setup
extern struct tree_node *g_tree_mask;  // gear rows by combined shaft mask, built at setup
extern bool g_setup_done;              // setup has run; never reset
extern bool g_last_estop;              // estop-in as last stored, for its rising edge
extern float g_last_spindle_speed;     // the request last acted upon, rpm

#endif
