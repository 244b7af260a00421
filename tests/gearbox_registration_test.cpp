// Registration of the gearbox module through the host: pins, start values, the cycle
// function and the instance list (fault_sweep_test refuses each of its calls in turn).
#include <rtapi_app.h>
#include <vantor_gearbox.h>

#include "host_fixture.h"

namespace {

using halhost::Dir;
using halhost::Op;
using halhost::PinType;

// One row per pin. The creation test compares rows with the host's pins by index, so the row order
// is part of what is checked, while the start value test looks pins up by name.
struct ExpectedPin {
    const char *name;
    PinType type;
    Dir dir;
    // False only for the nine position inputs and estop-in. Every written start value is zero or
    // false.
    bool written;  // registration writes its start value
};

// Written out by hand, independently of the module's own table.
const ExpectedPin expected_pins[] = {
    {"vantor-gearbox.spindle-speed-in-abs", PinType::Float, Dir::In, true},
    {"vantor-gearbox.spindle-speed-out", PinType::Float, Dir::Out, true},
    {"vantor-gearbox.reducer-left", PinType::Bit, Dir::In, false},
    {"vantor-gearbox.reducer-right", PinType::Bit, Dir::In, false},
    {"vantor-gearbox.reducer-center", PinType::Bit, Dir::In, false},
    {"vantor-gearbox.middle-left", PinType::Bit, Dir::In, false},
    {"vantor-gearbox.middle-right", PinType::Bit, Dir::In, false},
    {"vantor-gearbox.middle-center", PinType::Bit, Dir::In, false},
    {"vantor-gearbox.input-left", PinType::Bit, Dir::In, false},
    {"vantor-gearbox.input-right", PinType::Bit, Dir::In, false},
    {"vantor-gearbox.input-center", PinType::Bit, Dir::In, false},
    {"vantor-gearbox.spindle-stopped", PinType::Bit, Dir::In, true},
    {"vantor-gearbox.stop-spindle", PinType::Bit, Dir::Out, true},
    {"vantor-gearbox.spindle-at-speed", PinType::Bit, Dir::Out, true},
    {"vantor-gearbox.motor-lowspeed", PinType::Bit, Dir::Out, true},
    {"vantor-gearbox.reducer-motor", PinType::Bit, Dir::Out, true},
    {"vantor-gearbox.midrange-motor", PinType::Bit, Dir::Out, true},
    {"vantor-gearbox.input-stage-motor", PinType::Bit, Dir::Out, true},
    {"vantor-gearbox.reverse-direction", PinType::Bit, Dir::Out, true},
    {"vantor-gearbox.start-gear-shift", PinType::Bit, Dir::Out, true},
    {"vantor-gearbox.twitch-cw", PinType::Bit, Dir::Out, true},
    {"vantor-gearbox.twitch-ccw", PinType::Bit, Dir::Out, true},
    {"vantor-gearbox.estop-out", PinType::Bit, Dir::Out, true},
    {"vantor-gearbox.estop-in", PinType::Bit, Dir::In, false},
    {"vantor-gearbox.kusapin", PinType::Bit, Dir::Out, true},
    {"vantor-gearbox.spindle-enable", PinType::Bit, Dir::In, true},
    {"vantor-gearbox.spindle-fwd", PinType::Bit, Dir::In, true},
    {"vantor-gearbox.spindle-rev", PinType::Bit, Dir::In, true},
    {"vantor-gearbox.spindle-fwd-out", PinType::Bit, Dir::Out, true},
    {"vantor-gearbox.spindle-rev-out", PinType::Bit, Dir::Out, true},
    {"vantor-gearbox.spindle-fast-out", PinType::Bit, Dir::Out, true},
    {"vantor-gearbox.spindle-slow-out", PinType::Bit, Dir::Out, true},
};
constexpr int pin_count = 32;
// Adding or dropping a row without changing pin_count stops the build, so the index loop below
// cannot run past the table.
static_assert(sizeof expected_pins / sizeof expected_pins[0] == pin_count);

class GearboxRegistration : public test_support::HostFixture {};

// Pins are matched by position, so two pins created in swapped order fail at both indexes even
// though the set of names is right.
TEST_F(GearboxRegistration, CreatesThePinsInOrderAndOneFunction) {
    ASSERT_EQ(load("vantor_gearbox"), 0) << load_error;
    const auto pins = module_pins();
    // Fatal on purpose: the loop reads pins[i] up to index 31, which a shorter list would not
    // have.
    ASSERT_EQ(pins.size(), static_cast<std::size_t>(pin_count));
    for (int i = 0; i < pin_count; ++i) {
        SCOPED_TRACE(expected_pins[i].name);
        EXPECT_EQ(pins[i].name(), expected_pins[i].name);
        EXPECT_EQ(pins[i].type(), expected_pins[i].type);
        EXPECT_EQ(pins[i].dir(), expected_pins[i].dir);
    }
    const auto functs = halhost::functs();
    ASSERT_EQ(functs.size(), 1u);
    EXPECT_EQ(functs[0].name(), "vantor-gearbox");
    // The cycle function works on Float pins, so it has to be exported as using floating point.
    EXPECT_TRUE(functs[0].uses_fp());
    EXPECT_FALSE(functs[0].reentrant());
    const auto comps = halhost::components();
    ASSERT_EQ(comps.size(), 1u);
    EXPECT_EQ(comps[0].name, "vantor_gearbox");
    EXPECT_TRUE(comps[0].ready);
    EXPECT_TRUE(halhost::messages().empty());
}

// Fills new pins with nonzero values, so that a zero written by registration can be told from a
// pin that was never written.
TEST_F(GearboxRegistration, WritesStartValuesAndLeavesTheTenSensorInputsAlone) {
    // Must come before the load, since the fill applies to pins as they are created.
    halhost::set_new_pin_value(true, 1234.5);
    ASSERT_EQ(load("vantor_gearbox"), 0) << load_error;
    for (const auto &expected : expected_pins) {
        SCOPED_TRACE(expected.name);
        const auto p = pin(expected.name);
        if (expected.type == PinType::Float) {
            EXPECT_EQ(p.get_float(), expected.written ? 0.0 : 1234.5);
        } else {
            // The fill is true, so a written pin reads false and an untouched one still reads
            // true: spindle-stopped gives false, estop-in gives true.
            EXPECT_EQ(p.get_bit(), !expected.written);
        }
    }
}

TEST_F(GearboxRegistration, UnloadCallsHalExitOnce) {
    ASSERT_EQ(load("vantor_gearbox"), 0) << load_error;
    // Drops the calls recorded during the load, leaving only those of the unload to be counted.
    halhost::clear_calls();
    ASSERT_EQ(halhost::unload_module("vantor_gearbox"), 0);
    // Comparing the whole list fails on a missing exit, a second one or a wrong component name.
    EXPECT_EQ(calls_of(Op::Exit), std::vector<std::string>{"vantor_gearbox"});
    EXPECT_TRUE(halhost::pins().empty());
    EXPECT_TRUE(halhost::functs().empty());
    EXPECT_EQ(halhost::memory_used(), 0u);
}

// Run from the module's own objects, linked into this test, to see its instance list.
TEST_F(GearboxRegistration, LinksTheSingleInstanceIntoTheList) {
    ASSERT_EQ(rtapi_app_main(), 0);
    // Fatal, because the pointer is dereferenced below.
    ASSERT_NE(__comp_first_inst, nullptr);
    // First equal to last, with a null _next, means the list holds exactly one instance.
    EXPECT_EQ(__comp_first_inst, __comp_last_inst);
    EXPECT_EQ(__comp_first_inst->_next, nullptr);
    // The exported function carries the instance as its argument, which is how a cycle finds its
    // data.
    EXPECT_EQ(halhost::find_funct("vantor-gearbox").arg(), __comp_first_inst);
    // The instance's pin pointer has to be the very address the host holds for that pin, otherwise
    // the module and the host would work on different values.
    EXPECT_EQ(__comp_first_inst->spindle_speed_in_abs,
              halhost::find_pin("vantor-gearbox.spindle-speed-in-abs").value_address());
    // Comes last, since the checks above still read the instance and the host's records of it.
    rtapi_app_exit();
}

}  // namespace
