// The gearbox module's face to the host: registration of its one instance with its 32
// pins and its cycle function, the module-information records, and the control cycle.
#include "vantor_gearbox.h"

#include <rtapi.h>
#include <rtapi_app.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "module_support.h"
#include "vantor_common.h"
#include "vantor_gears.h"
#include "vantor_rules.h"
#include "vantor_twitch.h"
#include "vantor_util.h"

int comp_id;
struct __comp_state *__comp_first_inst;
struct __comp_state *__comp_last_inst;

tree_node_t *g_tree_rpm;
tree_node_t *g_tree_mask;
bool g_setup_done;
bool g_last_estop;
float g_last_spindle_speed;

namespace {

constexpr const char *component_name = "vantor_gearbox";
constexpr const char *hal_prefix = "vantor-gearbox";
constexpr unsigned long funct_name_size = 48;

// Below this request the spindle runs in its slow range.
constexpr double SLOW_RANGE_BELOW_RPM = 99.0;

static_assert(sizeof(long) == sizeof(std::int64_t), "the period is a signed 64-bit count");

// The engaged gear as last decoded, and the combined shaft mask it was decoded from. The
// mask tree does not change after setup, so sensors that have not changed show the row
// found last time: the tree is searched only when a sensor has changed.
struct engaged_gear_t {
    std::uint32_t masks;
    const pair_t *row;  // null: the sensors show no gear
    double feedback;    // the row's rpm as spindle-speed-out shows it
};
// No combined mask has bits above the three shafts', so this one is never shown.
constexpr std::uint32_t NO_MASKS_DECODED = ~std::uint32_t{0};
static_assert(shaft_masks(7, 7, 7) < NO_MASKS_DECODED, "a shown mask never looks decoded");
engaged_gear_t g_engaged_gear = {NO_MASKS_DECODED, nullptr, 0.0};

// The same for the gear chosen for a request: the rpm tree does not change after setup
// either, so an unchanged request (while the spindle coasts down, or one that single
// precision cannot hold) has the row found last time. Held by the request's bits; a
// request of +0 selects neutral in any case, which is the entry it starts with.
struct requested_gear_t {
    std::uint32_t rpm_bits;
    const pair_t *row;
};
constexpr requested_gear_t NEUTRAL_REQUESTED = {0, &vantor_gears[0]};
requested_gear_t g_requested_gear = NEUTRAL_REQUESTED;

// The reaction to a new external emergency stop. A shift it interrupts may have left the
// shafts anywhere, so its request no longer counts as acted upon: the next enabled cycle
// decides it anew against the gear the sensors show.
void handle_external_e_stop(__comp_state *__comp_inst, std::int64_t period) {
    (void)period;
    rtapi_print_msg(RTAPI_MSG_ERR, "vantor_gearbox: EMERGENCY STOP condition detected!\n");
    if (gearshift_in_progress()) {
        g_last_spindle_speed = std::numeric_limits<float>::quiet_NaN();
    }
    gearbox_handle_estop();
    *__comp_inst->spindle_at_speed = false;
    *__comp_inst->stop_spindle = true;
    *__comp_inst->estop_out = false;
}

// The one-time setup, in the first cycle without an emergency stop. The request present
// then counts as acted upon.
void setup(__comp_state *__comp_inst, std::int64_t period) {
    gearbox_setup(__comp_inst, period);
    twitch_setup(__comp_inst, period);
    build_gear_trees(&g_tree_rpm, &g_tree_mask);
    g_engaged_gear = {NO_MASKS_DECODED, nullptr, 0.0};
    g_requested_gear = NEUTRAL_REQUESTED;
    g_last_spindle_speed = static_cast<float>(*__comp_inst->spindle_speed_in_abs);
    g_last_estop = *__comp_inst->estop_in;
}

// The cycle reads top to bottom below: `_` and the steps after the emergency-stop check
// and the setup (run_cycle), then the steps they hand over to. The split keeps the common
// path (following the request, shifting) free of calls it has to come back from: the rare
// steps, which call out and then go on, are functions of their own entered last, so that
// path needs no registers saved, which is a good part of its cost.
[[gnu::cold, gnu::noinline]] void on_estop_edge(__comp_state *__comp_inst, std::int64_t period);
[[gnu::cold, gnu::noinline]] void first_full_cycle(__comp_state *__comp_inst, std::int64_t period);
inline void run_cycle(__comp_state *__comp_inst, std::int64_t period);
[[gnu::noinline]] void decode_then_go_on(__comp_state *__comp_inst, std::int64_t period,
                                         std::uint32_t masks);
inline void go_on_from_feedback(__comp_state *__comp_inst, std::int64_t period);
[[gnu::noinline]] void step_shift(__comp_state *__comp_inst, std::int64_t period);
[[gnu::noinline]] void act_on_request(__comp_state *__comp_inst, std::int64_t period,
                                      bool gear_shown);
inline void follow_request(__comp_state *__comp_inst, bool gear_shown);
inline void served_by_engaged_gear(__comp_state *__comp_inst, bool gear_shown);
inline bool gear_missing_at_standstill(__comp_state *__comp_inst);
inline void pass_direction_and_range(__comp_state *__comp_inst);
inline void drop_finished_stop_request(__comp_state *__comp_inst, bool gear_shown);
inline void spindle_off(__comp_state *__comp_inst);
inline std::uint32_t shown_masks();
inline const pair_t *gear_for_request(float rpm);
[[gnu::noinline]] const pair_t *select_gear_for_new_request(float rpm);

// The control cycle, called by the realtime thread once per period. Each step reads the
// pins it names at that moment; where a step ends the cycle, it returns.
[[gnu::flatten]] void _(void *arg, long period) {
    auto *__comp_inst = static_cast<__comp_state *>(arg);

    // External emergency stop: react once at its rising edge, then do nothing while held.
    if (*__comp_inst->estop_in) [[unlikely]] {
        if (*__comp_inst->estop_in == g_last_estop) {
            return;
        }
        on_estop_edge(__comp_inst, period);
        return;
    }
    g_last_estop = *__comp_inst->estop_in;

    if (!g_setup_done) [[unlikely]] {
        first_full_cycle(__comp_inst, period);
        return;
    }
    run_cycle(__comp_inst, period);
}

// Everything after the emergency-stop check and the one-time setup.
inline void run_cycle(__comp_state *__comp_inst, std::int64_t period) {
    update_current_pingroup_masks();

    if (gearshift_in_progress()) {
        step_shift(__comp_inst, period);
        return;
    }

    // A stop request is dropped while the spindle turns; one still needed is raised again
    // below in the same cycle.
    if (*__comp_inst->stop_spindle && !*__comp_inst->spindle_stopped) {
        *__comp_inst->stop_spindle = false;
    }

    // The engaged gear is decoded again only when a sensor has changed.
    const std::uint32_t masks = shown_masks();
    if (masks != g_engaged_gear.masks) [[unlikely]] {
        decode_then_go_on(__comp_inst, period, masks);
        return;
    }
    go_on_from_feedback(__comp_inst, period);
}

// A sensor has changed: the row the sensors show now, then the rest of the cycle.
[[gnu::noinline]] void decode_then_go_on(__comp_state *__comp_inst, std::int64_t period,
                                         std::uint32_t masks) {
    const pair_t *row = get_current_gear(g_tree_mask);
    g_engaged_gear = {masks, row, row != nullptr ? static_cast<float>(row->key) : 0.0};
    // Another gear than the feedback names: the request was acted upon against the gear
    // shown then, and is decided anew against this one. The end of a shift comes here
    // too, and its request is then served by the gear it shifted to.
    if (RULE_NEW_GEAR_SHOWN_IS_A_CHANGE && row != nullptr &&
        g_engaged_gear.feedback != *__comp_inst->spindle_speed_out) {
        g_last_spindle_speed = std::numeric_limits<float>::quiet_NaN();
    }
    go_on_from_feedback(__comp_inst, period);
}

// The steps from the speed feedback on, with the engaged gear decoded.
inline void go_on_from_feedback(__comp_state *__comp_inst, std::int64_t period) {
    // Speed feedback: the engaged gear's rpm; with no gear shown the last value stays.
    const bool gear_shown = g_engaged_gear.row != nullptr;
    if (gear_shown) {
        *__comp_inst->spindle_speed_out = g_engaged_gear.feedback;
    } else if (gear_missing_at_standstill(__comp_inst) && *__comp_inst->spindle_enable) {
        // Decided here, where only shafts that show no gear come, so that the common
        // path pays nothing for it: the request counts as changed.
        act_on_request(__comp_inst, period, gear_shown);
        return;
    }

    if (!*__comp_inst->spindle_enable) {
        drop_finished_stop_request(__comp_inst, gear_shown);
        spindle_off(__comp_inst);
        return;
    }

    if (*__comp_inst->spindle_speed_in_abs != static_cast<double>(g_last_spindle_speed)) {
        act_on_request(__comp_inst, period, gear_shown);
        return;
    }
    follow_request(__comp_inst, gear_shown);
}

// Shafts that stand between positions with the spindle standing (an emergency stop in a
// shift, or so at power-up) engage no gear, whatever the request and the last decoded
// speed: the request then counts as changed and needs a shift, or no gear would ever be
// engaged for it. A turning spindle is left alone: no shift starts under it. Shafts in
// the requested row's places need none even when no gear could be decoded (setup found
// no HAL memory for the mask tree), or every shift would be followed by another.
inline bool gear_missing_at_standstill(__comp_state *__comp_inst) {
    return RULE_MISSING_GEAR_IS_A_CHANGE && *__comp_inst->spindle_stopped;
}

// One step of the running shift; the sequencer calls out and goes on, so it gets a frame
// of its own. Nothing is switched on while the shafts move or a stop request holds the
// drive, but the operator's spindle off is obeyed at once: the drive must not start
// against it when the shift releases it. Once the end sequence has released the spindle
// and gives it time to run up, the direction and range follow the operator, so that a
// direction changed during the shift is the one the drive starts in. The cycle that ends
// the shift writes nothing more: the next one decides, perhaps on another shift.
[[gnu::noinline]] void step_shift(__comp_state *__comp_inst, std::int64_t period) {
    gearshift_handle(period);
    if (!*__comp_inst->spindle_enable) {
        spindle_off(__comp_inst);
        return;
    }
    // start-gear-shift first: while the shafts move it alone ends the step.
    if (!*__comp_inst->start_gear_shift && !*__comp_inst->stop_spindle && gearshift_in_progress()) {
        pass_direction_and_range(__comp_inst);
    }
}

// A changed request (or one single precision cannot hold, or any request while the
// shafts stand between positions under a standing spindle): the gear for it, and a stop
// request or a shift when that gear is not the engaged one.
[[gnu::noinline]] void act_on_request(__comp_state *__comp_inst, std::int64_t period,
                                      bool gear_shown) {
    const pair_t *new_gear =
        gear_for_request(static_cast<float>(*__comp_inst->spindle_speed_in_abs));
    if (gear_shown || !gear_missing_at_standstill(__comp_inst)) [[likely]] {
        if (static_cast<double>(new_gear->key) == *__comp_inst->spindle_speed_out) {
            served_by_engaged_gear(__comp_inst, gear_shown);
            return;
        }
    } else if (shown_masks() == new_gear->value) {
        served_by_engaged_gear(__comp_inst, gear_shown);
        return;
    }

    if (!*__comp_inst->spindle_stopped) {
        // The motion controller must not start a feed move on a spindle coasting down.
        *__comp_inst->spindle_at_speed = false;
        gearshift_stop_spindle();
        return;
    }
    if (RULE_DRIVE_OFF_AT_SHIFT_START && !*__comp_inst->stop_spindle) {
        // A standstill report can come while the drive only starts to turn (its zero-speed
        // relay lags): the drive must not run while the shafts move.
        *__comp_inst->spindle_fwd_out = false;
        *__comp_inst->spindle_rev_out = false;
    }
    g_last_spindle_speed = static_cast<float>(*__comp_inst->spindle_speed_in_abs);
    *__comp_inst->spindle_at_speed = false;
    gearshift_start(new_gear, period);
}

// The engaged gear serves a changed request: acted upon, so a later return to the request
// last shifted for is a change again.
inline void served_by_engaged_gear(__comp_state *__comp_inst, bool gear_shown) {
    g_last_spindle_speed = static_cast<float>(*__comp_inst->spindle_speed_in_abs);
    follow_request(__comp_inst, gear_shown);
}

// No shift needed: pass the direction through and pick the range from the request.
inline void follow_request(__comp_state *__comp_inst, bool gear_shown) {
    drop_finished_stop_request(__comp_inst, gear_shown);
    *__comp_inst->spindle_at_speed = !*__comp_inst->spindle_stopped;
    pass_direction_and_range(__comp_inst);
}

// The operator's direction to the drive, and the range the request needs.
inline void pass_direction_and_range(__comp_state *__comp_inst) {
    *__comp_inst->spindle_fwd_out = *__comp_inst->spindle_fwd;
    *__comp_inst->spindle_rev_out = *__comp_inst->spindle_rev;
    if (*__comp_inst->spindle_speed_in_abs < SLOW_RANGE_BELOW_RPM) {
        *__comp_inst->spindle_fast_out = false;
        *__comp_inst->spindle_slow_out = true;
    } else {
        *__comp_inst->spindle_fast_out = true;
        *__comp_inst->spindle_slow_out = false;
    }
}

// A stop request that has done its job (the spindle stands, no shift is needed and the
// sensors show a gear) is dropped, or a machine that honours it could never turn the
// spindle again; the emergency-stop reaction leaves one behind at every power-up. Dropping
// it starts nothing: the run outputs follow only what the operator asks for.
inline void drop_finished_stop_request(__comp_state *__comp_inst, bool gear_shown) {
    if (*__comp_inst->stop_spindle && *__comp_inst->spindle_stopped && gear_shown) {
        *__comp_inst->stop_spindle = false;
    }
}

inline const pair_t *gear_for_request(float rpm) {
    if (std::bit_cast<std::uint32_t>(rpm) != g_requested_gear.rpm_bits) [[unlikely]] {
        return select_gear_for_new_request(rpm);
    }
    return g_requested_gear.row;
}

[[gnu::noinline]] const pair_t *select_gear_for_new_request(float rpm) {
    const pair_t *row = select_gear_from_rpm(g_tree_rpm, rpm);
    g_requested_gear = {std::bit_cast<std::uint32_t>(rpm), row};
    return row;
}

// The combined mask of the shaft positions read at the start of the cycle.
inline std::uint32_t shown_masks() {
    const auto &g = g_gearbox_data;
    return shaft_masks(g.input_stage.current_mask, g.midrange.current_mask,
                       g.backgear.current_mask);
}

// The operator's spindle off: a spindle switched off is not at speed, whether it still
// coasts or not, and the drive's run and range outputs go off.
inline void spindle_off(__comp_state *__comp_inst) {
    *__comp_inst->spindle_at_speed = false;
    *__comp_inst->spindle_fwd_out = false;
    *__comp_inst->spindle_rev_out = false;
    *__comp_inst->spindle_fast_out = false;
    *__comp_inst->spindle_slow_out = false;
}

// A new external emergency stop.
[[gnu::cold, gnu::noinline]] void on_estop_edge(__comp_state *__comp_inst, std::int64_t period) {
    handle_external_e_stop(__comp_inst, period);
    g_last_estop = *__comp_inst->estop_in;
}

// The first cycle without an emergency stop: setup, then the cycle as usual.
[[gnu::cold, gnu::noinline]] void first_full_cycle(__comp_state *__comp_inst, std::int64_t period) {
    setup(__comp_inst, period);
    g_setup_done = true;
    run_cycle(__comp_inst, period);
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

int new_pin(hal_pin_dir_t dir, volatile real_t **cell, const char *format, const char *prefix,
            bool write_start) {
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

#define VANTOR_CREATE_PIN(record, field, type, dir, start, description)                  \
    {                                                                                    \
        static constexpr auto format = module_support::make_pin_name_format(#field);     \
        const int result = new_pin(HAL_##dir, &inst->field, format.text, prefix, start); \
        if (result != 0) {                                                               \
            return result;                                                               \
        }                                                                                \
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

extern "C" MODULE_EXPORTED void rtapi_app_exit(void) {
    hal_exit(comp_id);
}

// Module information for the host's loader.
#define VANTOR_DIR_IN "in"
#define VANTOR_DIR_OUT "out"
#define VANTOR_START_START_ZERO "0"
#define VANTOR_START_START_NONE "None"
#define VANTOR_PIN_RECORD(record, field, type, dir, start, description) \
    MODULE_INFO_RECORD(rtapi_info_linuxcnc_##record,                    \
                       "pin:" #field ":" #type ":0:" VANTOR_DIR_##dir   \
                       ":" description ":" VANTOR_START_##start ":None")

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
MODULE_EXPORT_LIST(
    "rtapi_info_linuxcnc_14\0"
    "rtapi_info_linuxcnc_15\0"
    "rtapi_info_linuxcnc_16\0" VANTOR_GEARBOX_PINS(VANTOR_EXPORT_NAME) "rtapi_info_linuxcnc_49")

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
