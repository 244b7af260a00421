/*
 * Runs the gearbox module in this process under a stream of input bytes and checks its invariants
 * after every cycle. start registers the module afresh and moves its pins onto two guarded pages;
 * step turns bytes into pin and plant changes and calls cycle one or more times. cycle sets the
 * page protection, calls the module, advances the plant and returns what check_after finds, an
 * empty string meaning no violation. Forbidden writes do not come back as a string: they fault,
 * and the signal handler names the pin and aborts. The pages, the slots and the module's state are
 * global, so only one harness can exist at a time, and start must succeed before any step.
 */
#include "gearbox_harness.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vantor_common.h>
#include <vantor_gears.h>
#include <vantor_twitch.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

extern "C" int rtapi_app_main(void);

namespace fuzzing {
namespace {

struct PinInfo {
    const char *name;
    bool input;
};

// Generated from the module's pin table and indexed by the PIN_ constants, so both must keep the
// same order.
constexpr PinInfo pin_info[PIN_COUNT] = {
#define FUZZ_PIN_INFO(record, field, type, dir, start, description) \
    {#field, std::string_view(#dir) == "IN"},
    VANTOR_GEARBOX_PINS(FUZZ_PIN_INFO)
#undef FUZZ_PIN_INFO
};

// mprotect works on whole, aligned pages, so this must be a multiple of the system's page size for
// the second page to be protected on its own.
constexpr std::size_t page_size = 4096;
// Bits and floats alike get eight bytes, which keeps every slot aligned and lets a fault address
// be traced to one pin. One page holds 4096 / 8 = 512 slots.
constexpr std::size_t slot_size = 8;
static_assert(PIN_COUNT * slot_size <= page_size, "every pin fits on one page");

// The guarded pages: inputs first, outputs second. File-level so that the signal
// handler can name the pin a forbidden write hit.
unsigned char *g_pages = nullptr;
void *g_slot[PIN_COUNT];

// Page 0 holds the inputs, page 1 the outputs. Reading stays allowed in both states, so a fault
// inside these pages is a write.
void protect(int page, bool read_only) {
    mprotect(g_pages + page * page_size, page_size, read_only ? PROT_READ : PROT_READ | PROT_WRITE);
}

// Only write and abort are used for reporting, because a signal handler may interrupt code that
// holds the locks of stdio or the allocator.
void on_forbidden_write(int sig, siginfo_t *info, void *) {
    const auto *addr = static_cast<unsigned char *>(info->si_addr);
    if (g_pages != nullptr && addr >= g_pages && addr < g_pages + 2 * page_size) {
        for (int i = 0; i < PIN_COUNT; ++i) {
            const auto *slot = static_cast<unsigned char *>(g_slot[i]);
            if (addr >= slot && addr < slot + slot_size) {
                const char *head = "gearbox invariant violated: wrote pin ";
                // The output page is read-only only during a held emergency stop, so the kind of
                // pin is enough to tell which rule was broken.
                const char *tail =
                    pin_info[i].input ? " (an input)\n" : " while estop-in is held\n";
                (void)!write(2, head, std::strlen(head));
                (void)!write(2, pin_info[i].name, std::strlen(pin_info[i].name));
                (void)!write(2, tail, std::strlen(tail));
            }
        }
        // Reached also for an address on the pages that belongs to no slot; the abort then comes
        // without a pin name.
        std::abort();
    }
    // Not ours: fault again with the default action.
    signal(sig, SIG_DFL);
}

// Puts the module's globals back to their state before registration, since the process lives on
// from one fuzz input to the next. A global added to the module needs a line here, or an input's
// result would depend on the inputs before it. Both callers reset the host first, while the
// module's records are still reachable.
void clear_module_state() {
    comp_id = 0;
    __comp_first_inst = nullptr;
    __comp_last_inst = nullptr;
    g_tree_rpm = nullptr;
    g_tree_mask = nullptr;
    g_setup_done = false;
    g_last_estop = false;
    g_last_spindle_speed = 0.0f;
    g_gearbox_data = gearbox_data_t{};
    g_twitch_data = twitch_data_t{};
}

// Copies the value given at registration into the slot before redirecting the module's pointer;
// the other way round the start value would be lost. From then on the module works on the slot and
// no longer on the cell the host gave it, so the harness reads and writes slots as well. The
// overload is picked by the type of the record's field.
void move_pin(hal_bit_t **cell, int index) {
    auto *slot = static_cast<hal_bit_t *>(g_slot[index]);
    *slot = **cell;
    *cell = slot;
}

void move_pin(volatile real_t **cell, int index) {
    auto *slot = static_cast<volatile real_t *>(g_slot[index]);
    *slot = **cell;
    *cell = slot;
}

// Eight bytes of the input, for values outside the tables.
std::uint64_t next_u64(ByteSource &source) {
    // The first byte read ends up in the highest eight bits, whatever the byte order of the
    // machine.
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        bits = bits << 8 | source.next();
    }
    return bits;
}

double pick_double(ByteSource &source) {
    // Besides the usual speeds, the table holds values at limits: 98.99 and 99.0 lie on either
    // side of the slow-speed limit in check_after, and 3.5e38 is finite as a double but too large
    // for a float.
    static const double table[] = {0.0,
                                   -0.0,
                                   -1.0,
                                   100.0,
                                   126.0,
                                   160.0,
                                   200.0,
                                   250.0,
                                   315.0,
                                   400.0,
                                   500.0,
                                   630.0,
                                   800.0,
                                   1000.0,
                                   1250.0,
                                   1600.0,
                                   2000.0,
                                   2500.0,
                                   3150.0,
                                   4000.0,
                                   99.0,
                                   98.99,
                                   112.9,
                                   113.0,
                                   2249.5,
                                   4000.5,
                                   630.1,
                                   1e9,
                                   -1e9,
                                   3.5e38,
                                   -3.5e38,
                                   std::numeric_limits<double>::max(),
                                   std::numeric_limits<double>::lowest(),
                                   std::numeric_limits<double>::denorm_min(),
                                   std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity()};
    const std::uint8_t k = source.next();
    // Bytes 0 to 223 pick from the 37 table entries, so 48 gives 48 % 37 = 11, which is 630.0. The
    // other 32 values, one in eight, take any bit pattern from the next eight bytes, NaNs
    // included.
    if (k < 224) {
        return table[k % (sizeof table / sizeof table[0])];
    }
    const std::uint64_t bits = next_u64(source);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::int64_t pick_period(ByteSource &source) {
    // 4999999 and 5000000 lie on either side of 5 ms; zero, negative and extreme periods are
    // passed to the module on purpose.
    static const std::int64_t table[] = {1000000,
                                         250000,
                                         0,
                                         -1,
                                         -1000000,
                                         1,
                                         4999999,
                                         5000000,
                                         100000000,
                                         500000000,
                                         1000000000,
                                         std::numeric_limits<std::int64_t>::max(),
                                         std::numeric_limits<std::int64_t>::min()};
    const std::uint8_t k = source.next();
    // The same split as in pick_double, here over 13 entries: byte 20 gives 20 % 13 = 7, which is
    // 5000000.
    if (k < 224) {
        return table[k % (sizeof table / sizeof table[0])];
    }
    return static_cast<std::int64_t>(next_u64(source));
}

// Rows and columns must match the plant's shaft and sensor numbers, as write_plant_inputs copies
// by index. step relies on the same order for its packed sensor bits.
const int sensor_pins[plant::SHAFT_COUNT][plant::SENSOR_COUNT] = {
    {PIN_reducer_left, PIN_reducer_right, PIN_reducer_center},
    {PIN_middle_left, PIN_middle_right, PIN_middle_center},
    {PIN_input_left, PIN_input_right, PIN_input_center}};

}  // namespace

GearboxHarness::GearboxHarness() {
    void *pages =
        mmap(nullptr, 2 * page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        std::abort();
    }
    g_pages = static_cast<unsigned char *>(pages);
    int inputs = 0;
    int outputs = 0;
    // Each page is filled from its own counter, so the third input lies at offset 16 of the first
    // page and the first output at the start of the second.
    for (int i = 0; i < PIN_COUNT; ++i) {
        const int page = pin_info[i].input ? 0 : 1;
        const int slot = pin_info[i].input ? inputs++ : outputs++;
        g_slot[i] = g_pages + page * page_size + slot * slot_size;
    }
    struct sigaction action {};
    action.sa_sigaction = on_forbidden_write;
    // SA_SIGINFO makes the handler receive the siginfo_t with the fault address, without which no
    // pin could be named.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

GearboxHarness::~GearboxHarness() {
    // The module is released while its pin pointers still lead to mapped memory. Clearing g_pages
    // afterwards makes the handler treat later faults as foreign.
    halhost::reset();
    clear_module_state();
    munmap(g_pages, 2 * page_size);
    g_pages = nullptr;
}

bool GearboxHarness::start(std::string *error) {
    // The previous input may have left either page read-only, and moving the pins writes to both.
    // The two flags mirror the protection and must change together with it.
    protect(0, false);
    protect(1, false);
    inputs_writable_ = true;
    outputs_read_only_ = false;
    halhost::reset();
    halhost::set_log_echo(false);
    clear_module_state();
    const int result = rtapi_app_main();
    if (result != 0) {
        *error = "rtapi_app_main returned " + std::to_string(result);
        return false;
    }
    inst_ = __comp_first_inst;
    cycle_fn_ = halhost::find_funct("vantor-gearbox");
    if (inst_ == nullptr || !cycle_fn_) {
        *error = "no instance or no cycle function after registration";
        return false;
    }
// Runs after registration, which creates the pins and their start values, and before the first
// cycle, so that the module never runs on unguarded pins.
#define FUZZ_MOVE_PIN(record, field, type, dir, start, description) \
    move_pin(&inst_->field, PIN_##field);
    VANTOR_GEARBOX_PINS(FUZZ_MOVE_PIN)
#undef FUZZ_MOVE_PIN
    last_estop_ = false;
    // All that a previous input may have changed goes back to its start, so that an input replays
    // the same way alone or after others. The plant begins outside the loop, with the sensors set
    // by the input bytes.
    setup_seen_ = false;
    mallocs_after_setup_ = 0;
    cycles_ = 0;
    period_ns_ = 1000000;
    plant_in_loop = false;
    spindle_requested = true;
    shafts = plant::GearboxPlant();
    spindle = plant::SpindlePlant();
    return true;
}

// The page is opened at the first real change and closed again by cycle, so several changes in one
// step share one pair of system calls.
void GearboxHarness::make_inputs_writable() {
    if (!inputs_writable_) {
        protect(0, false);
        inputs_writable_ = true;
    }
}

// Inputs are written only when they change, so that a plant at rest costs no system call.
void GearboxHarness::set_bit(int pin, bool value) {
    auto *slot = static_cast<hal_bit_t *>(g_slot[pin]);
    if (*slot != value) {
        make_inputs_writable();
        *slot = value;
    }
}

void GearboxHarness::set_request(double rpm) {
    auto *slot = static_cast<volatile real_t *>(g_slot[PIN_spindle_speed_in_abs]);
    const double now = *slot;
    // Compares bytes and not values: NaN differs from itself and would be written each time, while
    // -0.0 equals 0.0 and would never replace it.
    if (std::memcmp(&now, &rpm, sizeof rpm) != 0) {
        make_inputs_writable();
        *slot = rpm;
    }
}

bool GearboxHarness::bit(int pin) const {
    return *static_cast<hal_bit_t *>(g_slot[pin]);
}

double GearboxHarness::speed_out() const {
    return *static_cast<volatile real_t *>(g_slot[PIN_spindle_speed_out]);
}

void GearboxHarness::write_plant_inputs() {
    for (int shaft = 0; shaft < plant::SHAFT_COUNT; ++shaft) {
        for (int s = 0; s < plant::SENSOR_COUNT; ++s) {
            set_bit(sensor_pins[shaft][s], shafts.sensor(shaft, s));
        }
    }
    set_bit(PIN_spindle_stopped, spindle.stopped());
}

// Works from the outputs the module has just written, so the module sees the plant's reaction one
// cycle later. The shafts share the direction and low-speed outputs; only the motor bit tells them
// apart.
void GearboxHarness::advance_plant(std::int64_t period_ns) {
    const bool reverse = bit(PIN_reverse_direction);
    const bool low = bit(PIN_motor_lowspeed);
    const plant::ShaftInputs inputs[plant::SHAFT_COUNT] = {
        {bit(PIN_reducer_motor), reverse, low},
        {bit(PIN_midrange_motor), reverse, low},
        {bit(PIN_input_stage_motor), reverse, low}};
    shafts.step(period_ns, inputs);
    // The spindle turns on the harness's own request unless stop-spindle is on; spindle-enable and
    // the direction outputs play no part in the model.
    spindle.step(period_ns, spindle_requested && !bit(PIN_stop_spindle), speed_out(),
                 bit(PIN_twitch_cw), bit(PIN_twitch_ccw));
}

std::string GearboxHarness::cycle(std::int64_t period_ns) {
    if (plant_in_loop) {
        write_plant_inputs();
    }
    const bool estop = bit(PIN_estop_in);
    // With estop-in at 0, 1, 1, 0 over four cycles, only the third is held, the second is the
    // rising edge, and the first and last count as full cycles.
    const bool held = estop && last_estop_;
    // Taken before the call, because the module may begin or end a shift during it.
    const bool shift_before = gearshift_in_progress();
    if (inputs_writable_) {
        protect(0, true);
        inputs_writable_ = false;
    }
    // The module writes outputs in every cycle but a held one; the harness never does.
    if (held != outputs_read_only_) {
        protect(1, held);
        outputs_read_only_ = held;
    }
    cycle_fn_.call(static_cast<long>(period_ns));
    const bool edge = estop && !last_estop_;
    // Updated only after held and edge have been derived from the old value.
    last_estop_ = estop;
    ++cycles_;
    if (plant_in_loop) {
        // This changes the models but no pin, so the checks below still see the inputs the cycle
        // worked with.
        advance_plant(period_ns);
    }
    return check_after(edge, shift_before, !estop);
}

// Returns the first broken rule found, or an empty string. The checks outside the estop_edge and
// full_cycle blocks apply to emergency-stop cycles as well.
std::string GearboxHarness::check_after(bool estop_edge, bool shift_before, bool full_cycle) {
    if (bit(PIN_twitch_cw) && bit(PIN_twitch_ccw)) {
        return "both twitch outputs on";
    }
    const int motors =
        bit(PIN_reducer_motor) + bit(PIN_midrange_motor) + bit(PIN_input_stage_motor);
    if (motors > 1) {
        return "more than one shift motor on";
    }
    if (motors > 0 && !bit(PIN_start_gear_shift)) {
        return "a shift motor on while start-gear-shift is off";
    }
    if (estop_edge) {
        for (int pin : {PIN_reducer_motor, PIN_midrange_motor, PIN_input_stage_motor,
                        PIN_reverse_direction, PIN_motor_lowspeed, PIN_twitch_cw, PIN_twitch_ccw,
                        PIN_kusapin, PIN_spindle_at_speed, PIN_estop_out}) {
            if (bit(pin)) {
                return std::string("after the rising edge of estop-in ") + pin_info[pin].name +
                       " is on";
            }
        }
        if (!bit(PIN_stop_spindle)) {
            return "after the rising edge of estop-in stop-spindle is off";
        }
    }
    if (full_cycle) {
        // The count is cumulative, so comparing it with the value after the first full cycle
        // catches an allocation in any later one. Cycles with estop-in on do not count as setup,
        // even when an input starts with them.
        const int mallocs = halhost::call_count(halhost::Op::Malloc);
        if (!setup_seen_) {
            setup_seen_ = true;
            mallocs_after_setup_ = mallocs;
        } else if (mallocs != mallocs_after_setup_) {
            return "HAL memory allocated after the first full cycle";
        }
        // A cycle that began during a shift is exempt, since the shift may then be driving the
        // spindle itself.
        if (!shift_before && !bit(PIN_spindle_enable)) {
            for (int pin : {PIN_spindle_fwd_out, PIN_spindle_rev_out, PIN_spindle_fast_out,
                            PIN_spindle_slow_out}) {
                if (bit(pin)) {
                    return std::string(pin_info[pin].name) +
                           " on while spindle-enable is off and no shift runs";
                }
            }
        }
        if (!bit(PIN_spindle_enable) && bit(PIN_spindle_at_speed)) {
            return "spindle-at-speed on while spindle-enable is off";
        }
        // Whenever nothing holds the drive (no shaft moves, no stop request), it runs as the
        // operator asks: between shifts and while the end of a shift gives the spindle
        // time to run up. The cycle that ends a shift writes nothing, the next one decides.
        const bool shift_ended = shift_before && !gearshift_in_progress();
        if (bit(PIN_spindle_enable) && !bit(PIN_start_gear_shift) && !bit(PIN_stop_spindle) &&
            !shift_ended) {
            const bool slow =
                *static_cast<volatile real_t *>(g_slot[PIN_spindle_speed_in_abs]) < 99.0;
            // Each direction output is compared with its own input, so with both inputs on, both
            // outputs are expected on.
            const std::pair<int, bool> expected[] = {{PIN_spindle_fwd_out, bit(PIN_spindle_fwd)},
                                                     {PIN_spindle_rev_out, bit(PIN_spindle_rev)},
                                                     {PIN_spindle_fast_out, !slow},
                                                     {PIN_spindle_slow_out, slow}};
            for (const auto &[pin, value] : expected) {
                if (bit(pin) != value) {
                    return std::string(pin_info[pin].name) +
                           " not as the operator and the request ask while nothing holds the "
                           "drive";
                }
            }
        }
    }
    if (bit(PIN_spindle_at_speed) && bit(PIN_start_gear_shift)) {
        return "spindle-at-speed on during a shift";
    }
    return {};
}

// The first byte holds one flag per kind of change, and each flagged block takes its bytes in the
// order of the code: 0x82 reads one byte for spindle-enable, then one for the repeat count.
// Reordering the blocks would change the meaning of saved inputs.
std::string GearboxHarness::step(ByteSource &source) {
    const std::uint8_t c = source.next();
    if (c & 0x01) {
        set_bit(PIN_estop_in, !bit(PIN_estop_in));
    }
    if (c & 0x02) {
        set_bit(PIN_spindle_enable, source.next() & 1);
    }
    if (c & 0x04) {
        set_request(pick_double(source));
    }
    if (c & 0x08) {
        period_ns_ = pick_period(source);
    }
    if (c & 0x10) {
        // Switched ahead of the sensor block, so the two bytes there are already read according to
        // the new setting.
        plant_in_loop = !plant_in_loop;
    }
    if (c & 0x20) {
        const std::uint8_t a = source.next();
        const std::uint8_t b = source.next();
        if (plant_in_loop) {
            // Shafts put at a gear, or one shaft anywhere along its travel.
            if (a & 1) {
                shafts.place_gear(vantor_gears[b % GEAR_COUNT].value);
            } else {
                // With a = 4 and b = 51 this puts shaft 2 at 51 / 255 = 0.2 of its travel; b = 255
                // is the far end.
                shafts.set_position_mm((a >> 1) % plant::SHAFT_COUNT,
                                       shafts.config().travel_mm * b / 255.0);
            }
        } else {
            // Bits 0 to 8 are the sensors, three per shaft, and bit 9 is spindle-stopped, so bit 4
            // is middle-right. Combinations no real shaft could show, such as left and right
            // together, are allowed.
            const unsigned bits = a | b << 8;
            for (int shaft = 0; shaft < plant::SHAFT_COUNT; ++shaft) {
                for (int s = 0; s < plant::SENSOR_COUNT; ++s) {
                    set_bit(sensor_pins[shaft][s], (bits >> (shaft * 3 + s)) & 1);
                }
            }
            set_bit(PIN_spindle_stopped, (bits >> 9) & 1);
        }
    }
    if (c & 0x40) {
        const std::uint8_t b = source.next();
        set_bit(PIN_spindle_fwd, b & 1);
        set_bit(PIN_spindle_rev, b & 2);
        spindle_requested = b & 4;
        // With the plant in the loop, write_plant_inputs would overwrite this pin before the
        // module saw it.
        if (!plant_in_loop) {
            set_bit(PIN_spindle_stopped, b & 8);
        }
    }
    // A count byte of 0 gives one cycle, 255 gives 1 + 16 * 255 = 4081. The fuzzer checks its
    // cycle limit only between steps, so the last step can run past it.
    const long repeat = (c & 0x80) ? 1 + 16L * source.next() : 1;
    for (long i = 0; i < repeat; ++i) {
        std::string violation = cycle(period_ns_);
        if (!violation.empty()) {
            // Stopping at once leaves the cycle count at the failing cycle, which is the number
            // the fuzzer reports.
            return violation;
        }
    }
    return {};
}

}  // namespace fuzzing
