// card_standin: a stand-in for the machine's Mesa card set (7i92 on Ethernet, a 7i84 and
// a 7i66 on smart-serial port 0, three step generators) and for the cabinet behind it,
// for the test that runs machine/vantor.ini in LinuxCNC without the hardware. Test-only:
// built for LinuxCNC's realtime host by the real-host tests, never installed.
//
// The HAL side has the pins, parameters and functions the machine's files use, under the
// names the card's drivers give them (hm2_7i92.0.*). The field side (card-standin.*)
// carries the wires to the plants and the test's handles:
//   - the 7i84's inputs as the field drives them, its outputs and the 7i66's as the field
//     gets them;
//   - the cabinet: the hardware e-stop chain and the contactor it and the card's output 13
//     hold, with the spindle drive and the shift motors behind it; the drive's relays read
//     open while it has no power or boots, and its ready relay opens on an alarm;
//   - the card's faults: a watchdog bite, lost packets, a smart-serial port fault.
// The watchdog bites on command only: a host without a realtime kernel writes late now and
// then, and a test must not depend on it.
#include <hal.h>
#include <rtapi.h>
#include <rtapi_app.h>

#include <cerrno>
#include <cmath>
#include <new>

#include "module_support.h"

namespace {

constexpr const char *CARD = "hm2_7i92.0";
constexpr const char *FIELD = "card-standin";
constexpr int INPUTS_7I84 = 32;
constexpr int OUTPUTS_7I84 = 16;
constexpr int OUTPUTS_7I66 = 8;
constexpr int STEPGENS = 3;

// This machine's cabinet (machine/gearbox-card.hal): the 7i84 outputs below this one feed
// the shift motors and the drive through the contactor; output 13 holds the contactor.
constexpr int OUTPUTS_BEHIND_CONTACTOR = 12;
constexpr int CONTACTOR_OUTPUT = 13;
// The drive's relays: zero speed, speed reached, ready; and the safety relay's feedback.
constexpr int ZERO_SPEED_INPUT = 19;
constexpr int SPEED_REACHED_INPUT = 21;
constexpr int CHAIN_INPUT = 22;
constexpr int READY_INPUT = 23;

// hm2_eth's error level: raised by each lost packet, lowered by each good one, the card
// given up for lost at the limit.
constexpr int PACKET_ERROR_INCREMENT = 2;
constexpr int PACKET_ERROR_DECREMENT = 1;
constexpr int PACKET_ERROR_LIMIT = 10;
// Smart-serial run_state: running, and stopped (run low, or the port faulted).
constexpr rtapi_u32 PORT_RUNNING = 0x03;
constexpr rtapi_u32 PORT_STOPPED = 0x00;

struct stepgen_t {
    hal_float_t *position_cmd;
    hal_float_t *position_fb;
    hal_bit_t *enable;
    hal_float_t position_scale;
    hal_float_t maxvel;
    hal_float_t maxaccel;
    hal_u32_t steplen;
    hal_u32_t stepspace;
    hal_u32_t dirsetup;
    hal_u32_t dirhold;
};

struct card_t {
    // The card, as hostmot2, hm2_eth and sserial name it.
    hal_bit_t *input[INPUTS_7I84];
    hal_bit_t *output[OUTPUTS_7I84];
    hal_bit_t *output_7i66[OUTPUTS_7I66];
    stepgen_t stepgen[STEPGENS];
    hal_bit_t *has_bit;
    hal_u32_t timeout_ns;
    hal_bit_t *packet_error;
    hal_s32_t *packet_error_level;
    hal_bit_t *packet_error_exceeded;
    hal_bit_t *port_run;
    hal_u32_t *port_run_state;

    // The field and the test's handles.
    hal_bit_t *field_input[INPUTS_7I84];
    hal_bit_t *field_output[OUTPUTS_7I84];
    hal_bit_t *field_output_7i66[OUTPUTS_7I66];
    hal_bit_t *estop_pressed;
    hal_bit_t *drive_alarm;
    hal_bit_t *bite;
    hal_bit_t *lose_packets;
    hal_bit_t *sserial_fault;
    hal_float_t *drive_boot_time;
    hal_bit_t *contactor;
    hal_bit_t *drive_powered;
    hal_bit_t *fault_read;

    bool last_run;
    bool port_started;
    double powered_s;
};

int comp_id;

bool card_reached(const card_t *c) {
    return !*c->has_bit && !*c->packet_error_exceeded;
}

// What the card reads: its faults first, then, while it is reached, the inputs (through
// the smart-serial port while it runs) and the step generators' feedback.
void card_read(void *arg, long period) {
    auto *c = static_cast<card_t *>(arg);
    (void)period;
    const bool losing = *c->lose_packets;
    int level = *c->packet_error_level;
    level = losing ? level + PACKET_ERROR_INCREMENT : level - PACKET_ERROR_DECREMENT;
    level = level < 0 ? 0 : (level > PACKET_ERROR_LIMIT ? PACKET_ERROR_LIMIT : level);
    *c->packet_error = losing;
    *c->packet_error_level = level;
    *c->packet_error_exceeded = level >= PACKET_ERROR_LIMIT;
    if (*c->bite) {
        *c->has_bit = true;  // a card that keeps biting sets it again after each reset
    }
    // A fault given by the test, from the read in which the card reports it.
    const bool port_fault = *c->sserial_fault && !c->port_started;
    *c->fault_read = *c->estop_pressed || *c->drive_alarm || *c->has_bit ||
                     *c->packet_error_exceeded || port_fault;
    if (!card_reached(c)) {
        return;  // nothing read: every HAL input keeps its last value
    }

    // The port as the last write left it.
    *c->port_run_state = c->port_started ? PORT_RUNNING : PORT_STOPPED;
    if (c->port_started) {
        const bool booted = *c->drive_powered;
        for (int i = 0; i < INPUTS_7I84; ++i) {
            bool value = *c->field_input[i];
            if (i == ZERO_SPEED_INPUT || i == SPEED_REACHED_INPUT) {
                value = value && booted;
            } else if (i == READY_INPUT) {
                value = booted && !*c->drive_alarm;
            } else if (i == CHAIN_INPUT) {
                value = !*c->estop_pressed;
            }
            *c->input[i] = value;
        }
    }
    for (auto &s : c->stepgen) {
        const double scale = s.position_scale;
        const double command = *s.position_cmd;
        if (*s.enable && std::isfinite(command) && std::isfinite(scale) && scale != 0.0) {
            *s.position_fb = std::nearbyint(command * scale) / scale;  // whole steps
        }
    }
}

// What the card writes, and what reaches the field: nothing while it is not reached,
// nothing of the smart-serial cards while their port is stopped, and nothing behind the
// contactor while it is open.
void card_write(void *arg, long period) {
    auto *c = static_cast<card_t *>(arg);
    // The port takes its run pin with the write: stopped while run is low or on a fault;
    // run's rising edge restarts it, and its inputs come with the next read.
    if (card_reached(c)) {
        const bool run = *c->port_run;
        if (!run || *c->sserial_fault) {
            c->port_started = false;
        } else if (!c->last_run) {
            c->port_started = true;
        }
        c->last_run = run;
    }
    const bool io = card_reached(c) && c->port_started;
    const bool contactor = io && *c->output[CONTACTOR_OUTPUT] && !*c->estop_pressed;
    *c->contactor = contactor;
    const double boot = *c->drive_boot_time;
    c->powered_s = contactor ? c->powered_s + static_cast<double>(period) * 1e-9 : 0.0;
    // Capped, so that the sum stays exact for a machine that stays on for days.
    if (c->powered_s > boot + 1.0) {
        c->powered_s = boot + 1.0;
    }
    *c->drive_powered = contactor && c->powered_s >= boot;
    const bool drive_runs = *c->drive_powered && !*c->drive_alarm;
    for (int i = 0; i < OUTPUTS_7I84; ++i) {
        const bool behind = i < OUTPUTS_BEHIND_CONTACTOR;
        *c->field_output[i] = io && *c->output[i] && (!behind || drive_runs);
    }
    for (int i = 0; i < OUTPUTS_7I66; ++i) {
        *c->field_output_7i66[i] = io && *c->output_7i66[i];
    }
}

int bit_pin(hal_pin_dir_t dir, hal_bit_t **cell, const char *format, const char *prefix,
            int n = -1) {
    return n < 0 ? hal_pin_bit_newf(dir, cell, comp_id, format, prefix)
                 : hal_pin_bit_newf(dir, cell, comp_id, format, prefix, n);
}

int create_stepgen(stepgen_t *s, int n) {
    int r = hal_pin_float_newf(HAL_IN, &s->position_cmd, comp_id, "%s.stepgen.%02d.position-cmd",
                               CARD, n);
    r = r ? r
          : hal_pin_float_newf(HAL_OUT, &s->position_fb, comp_id, "%s.stepgen.%02d.position-fb",
                               CARD, n);
    r = r ? r : bit_pin(HAL_IN, &s->enable, "%s.stepgen.%02d.enable", CARD, n);
    struct {
        hal_float_t *cell;
        const char *name;
    } floats[] = {
        {&s->position_scale, "position-scale"}, {&s->maxvel, "maxvel"}, {&s->maxaccel, "maxaccel"}};
    for (auto &f : floats) {
        r = r ? r
              : hal_param_float_newf(HAL_RW, f.cell, comp_id, "%s.stepgen.%02d.%s", CARD, n,
                                     f.name);
    }
    struct {
        hal_u32_t *cell;
        const char *name;
    } times[] = {{&s->steplen, "steplen"},
                 {&s->stepspace, "stepspace"},
                 {&s->dirsetup, "dirsetup"},
                 {&s->dirhold, "dirhold"}};
    for (auto &t : times) {
        r = r ? r
              : hal_param_u32_newf(HAL_RW, t.cell, comp_id, "%s.stepgen.%02d.%s", CARD, n, t.name);
    }
    if (r == 0) {
        s->position_scale = 1.0;
        s->maxaccel = 1.0;
    }
    return r;
}

int create(card_t *c) {
    int r = 0;
    for (int i = 0; i < INPUTS_7I84 && r == 0; ++i) {
        r = bit_pin(HAL_OUT, &c->input[i], "%s.7i84.0.0.input-%02d", CARD, i);
        r = r ? r : bit_pin(HAL_IN, &c->field_input[i], "%s.7i84.input-%02d", FIELD, i);
    }
    for (int i = 0; i < OUTPUTS_7I84 && r == 0; ++i) {
        r = bit_pin(HAL_IN, &c->output[i], "%s.7i84.0.0.output-%02d", CARD, i);
        r = r ? r : bit_pin(HAL_OUT, &c->field_output[i], "%s.7i84.output-%02d", FIELD, i);
    }
    for (int i = 0; i < OUTPUTS_7I66 && r == 0; ++i) {
        r = bit_pin(HAL_IN, &c->output_7i66[i], "%s.7i66.0.1.output-%02d", CARD, i);
        r = r ? r : bit_pin(HAL_OUT, &c->field_output_7i66[i], "%s.7i66.output-%02d", FIELD, i);
    }
    for (int n = 0; n < STEPGENS && r == 0; ++n) {
        r = create_stepgen(&c->stepgen[n], n);
    }
    struct {
        hal_pin_dir_t dir;
        hal_bit_t **cell;
        const char *format;
        const char *prefix;
    } bits[] = {
        {HAL_IO, &c->has_bit, "%s.watchdog.has_bit", CARD},
        {HAL_OUT, &c->packet_error, "%s.packet-error", CARD},
        {HAL_OUT, &c->packet_error_exceeded, "%s.packet-error-exceeded", CARD},
        {HAL_IN, &c->port_run, "%s.sserial.port-0.run", CARD},
        {HAL_IN, &c->estop_pressed, "%s.estop-pressed", FIELD},
        {HAL_IN, &c->drive_alarm, "%s.drive-alarm", FIELD},
        {HAL_IN, &c->bite, "%s.bite", FIELD},
        {HAL_IN, &c->lose_packets, "%s.lose-packets", FIELD},
        {HAL_IN, &c->sserial_fault, "%s.sserial-fault", FIELD},
        {HAL_OUT, &c->contactor, "%s.contactor", FIELD},
        {HAL_OUT, &c->drive_powered, "%s.drive-powered", FIELD},
        {HAL_OUT, &c->fault_read, "%s.fault-read", FIELD},
    };
    for (auto &b : bits) {
        r = r ? r : bit_pin(b.dir, b.cell, b.format, b.prefix);
    }
    r = r ? r
          : hal_pin_s32_newf(HAL_OUT, &c->packet_error_level, comp_id, "%s.packet-error-level",
                             CARD);
    r = r ? r
          : hal_pin_u32_newf(HAL_OUT, &c->port_run_state, comp_id, "%s.sserial.port-0.run_state",
                             CARD);
    r = r ? r
          : hal_pin_float_newf(HAL_IN, &c->drive_boot_time, comp_id, "%s.drive-boot-time", FIELD);
    r = r ? r : hal_param_u32_newf(HAL_RW, &c->timeout_ns, comp_id, "%s.watchdog.timeout_ns", CARD);
    if (r != 0) {
        return r;
    }
    c->timeout_ns = 5000000;
    *c->port_run = true;  // sserial's run pin works unconnected
    *c->drive_boot_time = 0.5;
    return 0;
}

int export_functions(card_t *c) {
    char name[HAL_NAME_LEN + 1];
    rtapi_snprintf(name, sizeof name, "%s.read", CARD);
    int r = hal_export_funct(name, card_read, c, 1, 0, comp_id);
    rtapi_snprintf(name, sizeof name, "%s.write", CARD);
    return r ? r : hal_export_funct(name, card_write, c, 1, 0, comp_id);
}

}  // namespace

extern "C" MODULE_EXPORTED int rtapi_app_main(void) {
    comp_id = hal_init("card_standin");
    if (comp_id < 0) {
        return comp_id;
    }
    void *memory = hal_malloc(sizeof(card_t));
    int r = -ENOMEM;
    if (memory != nullptr) {
        auto *c = new (memory) card_t();
        r = create(c);
        r = r ? r : export_functions(c);
    }
    if (r != 0) {
        hal_exit(comp_id);
        return r;
    }
    hal_ready(comp_id);
    return 0;
}

extern "C" MODULE_EXPORTED void rtapi_app_exit(void) {
    hal_exit(comp_id);
}

MODULE_INFO_RECORD(rtapi_info_license, "GPL")
MODULE_EXPORT_LIST("")
