// Runs the gearbox module, linked from its own objects, cycle by cycle from a stream of
// bytes, and checks the module's safety invariants after every cycle. Shared by the
// libFuzzer target (bytes from the fuzzer) and the property test (bytes from a seeded
// generator).
//
// The module's pins are moved to two pages of their own before its first cycle, as a
// host moves a pin when it links it to a signal. The input page is read-only during
// every cycle and the output page during every cycle with estop-in held, so any write
// the module must not make stops the process at that instruction, naming the pin.
#pragma once

#include <gearbox_plant.h>
#include <halhost/host.h>
#include <spindle_plant.h>
#include <vantor_gearbox.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

// Where the harness's decisions come from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint8_t next() = 0;
    virtual bool exhausted() const = 0;
};

// The bytes of a buffer, then zeros.
class BufferBytes : public ByteSource {
public:
    BufferBytes(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t next() override { return pos_ < size_ ? data_[pos_++] : 0; }
    bool exhausted() const override { return pos_ >= size_; }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

class GearboxHarness {
public:
    GearboxHarness();
    ~GearboxHarness();
    GearboxHarness(const GearboxHarness &) = delete;
    GearboxHarness &operator=(const GearboxHarness &) = delete;

    // A fresh host and a freshly registered module with its file-level state cleared,
    // pins on the guarded pages. False with *error when registration fails.
    bool start(std::string *error);

    // Reads decisions for one step from the source (new inputs, a period, how many
    // cycles to repeat them) and runs those cycles. Returns the first invariant that
    // failed, or an empty string.
    std::string step(ByteSource &source);

    // One cycle with the inputs as they are; the plant, when in the loop, drives the
    // sensors and spindle-stopped. Returns the invariant that failed, or empty.
    std::string cycle(std::int64_t period_ns);

    // Input pins, written between cycles.
    void set_bit(int pin, bool value);
    void set_request(double rpm);
    bool bit(int pin) const;
    double speed_out() const;

    long cycles_run() const { return cycles_; }
    bool plant_in_loop = false;
    bool spindle_requested = true;  // the operator wants the spindle on (spindle plant)
    plant::GearboxPlant shafts;
    plant::SpindlePlant spindle;

private:
    void make_inputs_writable();
    void write_plant_inputs();
    void advance_plant(std::int64_t period_ns);
    std::string check_after(bool estop_edge, bool shift_before, bool full_cycle);

    __comp_state *inst_ = nullptr;
    halhost::Funct cycle_fn_;
    bool inputs_writable_ = true;
    bool outputs_read_only_ = false;
    bool last_estop_ = false;
    bool setup_seen_ = false;
    int mallocs_after_setup_ = 0;
    long cycles_ = 0;
    std::int64_t period_ns_ = 1000000;
};

// Pin indices in the module's pin table order, for set_bit and bit.
enum Pin : int {
#define FUZZ_PIN_INDEX(record, field, type, dir, start, description) PIN_##field,
    VANTOR_GEARBOX_PINS(FUZZ_PIN_INDEX)
#undef FUZZ_PIN_INDEX
        PIN_COUNT
};

// The cycles the fuzz target runs per input at most, so that one input stays fast.
constexpr long max_cycles_per_input = 50000;

}  // namespace fuzzing
