// The lubrication module through the host: registration, and what the cycle does at each
// edge of a run, cycle by cycle.
#include <vector>

#include "host_fixture.h"

namespace {

using halhost::Op;

constexpr const char *enable = "lubrication-ostrel.machine-enable";
constexpr const char *lub_out = "lubrication-ostrel.lub-out";
constexpr const char *pressure = "lubrication-ostrel.lub-pressure-reached";
// In the timelines below this output is true only while the enable is on and the pressure has been
// seen since it came on, so it is not simply the enable of the previous cycle.
constexpr const char *lubricated = "lubrication-ostrel.last-machine-enable";

// Loads the module before each test; a fatal assertion in SetUp keeps the test body from running
// with an empty cycle_fn.
class Lubrication : public test_support::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        ASSERT_EQ(load("lubrication_ostrel"), 0) << load_error;
        cycle_fn = halhost::find_funct("lubrication-ostrel");
        ASSERT_TRUE(cycle_fn);
    }
    // Writes both inputs once, then calls the function the given number of times with them held. A
    // caller sees only the outputs left by the last call.
    void cycle(bool e, bool p, int times = 1) {
        set(enable, e);
        set(pressure, p);
        for (int i = 0; i < times; ++i) {
            cycle_fn.call(1000000);
        }
    }
    // Refers to the function of the module loaded at lookup time, so it has to be fetched again
    // after a reset and reload.
    halhost::Funct cycle_fn;
};

// Leaves the load to the test body, so that a test can prepare the host first.
class LubricationRegistration : public test_support::HostFixture {};

TEST_F(LubricationRegistration, CreatesFourFalseBitPinsAndOneFunction) {
    // Has to come before the load: new pins then start out true, and the false values expected
    // below must have been written by the module.
    halhost::set_new_pin_value(true, 1.0);
    ASSERT_EQ(load("lubrication_ostrel"), 0) << load_error;
    // Compared by index, so the order of creation is part of what is checked.
    const std::pair<const char *, halhost::Dir> expected[] = {{enable, halhost::Dir::In},
                                                              {lub_out, halhost::Dir::Out},
                                                              {pressure, halhost::Dir::In},
                                                              {lubricated, halhost::Dir::Out}};
    const auto pins = module_pins();
    // Fatal, because the loop would index past the end of a shorter list.
    ASSERT_EQ(pins.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(pins[i].name(), expected[i].first);
        EXPECT_EQ(pins[i].dir(), expected[i].second);
        EXPECT_EQ(pins[i].type(), halhost::PinType::Bit);
        EXPECT_FALSE(pins[i].get_bit()) << pins[i].name();
    }
    const auto functs = halhost::functs();
    ASSERT_EQ(functs.size(), 1u);
    EXPECT_EQ(functs[0].name(), "lubrication-ostrel");
    EXPECT_TRUE(functs[0].uses_fp());
    EXPECT_FALSE(functs[0].reentrant());
    EXPECT_TRUE(halhost::components().at(0).ready);
}

TEST_F(LubricationRegistration, UnloadCallsHalExit) {
    ASSERT_EQ(load("lubrication_ostrel"), 0) << load_error;
    // Drops what the load recorded, leaving only the calls made by the unload.
    halhost::clear_calls();
    ASSERT_EQ(halhost::unload_module("lubrication_ostrel"), 0);
    // Comparing the whole list also fails on a second exit call.
    EXPECT_EQ(calls_of(Op::Exit), std::vector<std::string>{"lubrication_ostrel"});
}

// What the module does at each edge of a lubrication run, cycle by cycle from a fresh
// load: a step holds the inputs for some cycles, and the outputs must be as given in
// every one of them.
struct Step {
    // The inputs held during the step. The members share their names with the pin name constants:
    // lub_out alone is a pin name, step.lub_out an expected value.
    bool enable, pressure;
    int cycles;
    bool lub_out, lubricated;
};

struct Timeline {
    const char *name;
    std::vector<Step> steps;
};

TEST_F(Lubrication, EdgesOfARun) {
    // Every row follows one rule: lubricated is enable and (pressure or lubricated in the previous
    // cycle), and lub_out is enable and not lubricated. With 50 cycles of enable alone and then
    // one with pressure, the pump is on in cycles 0 to 49 and already off in cycle 50.
    const Timeline timelines[] = {
        {"the run starts in the first enabled cycle after the load",
         {{true, false, 1, true, false}}},
        {"no run before the enable, whatever the pressure",
         {{false, false, 3, false, false}, {false, true, 3, false, false}}},
        {"the run ends in the cycle the pressure arrives, not one later",
         {{true, false, 50, true, false}, {true, true, 1, false, true}}},
        {"pressure lost after the run: no second run while enabled",
         {{true, false, 2, true, false},
          {true, true, 1, false, true},
          {true, false, 20, false, true},
          {true, true, 3, false, true}}},
        {"pressure for a single cycle ends the run for good",
         {{true, false, 2, true, false},
          {true, true, 1, false, true},
          {true, false, 5, false, true}}},
        {"enabled with the pressure already there: no run at all",
         {{true, true, 1, false, true}, {true, false, 10, false, true}}},
        {"disabled before the pressure: off at once, and the next enable starts over",
         {{true, false, 3, true, false},
          {false, false, 1, false, false},
          {true, false, 1, true, false}}},
        {"disabled in the cycle the pressure arrives: the next enable runs again",
         {{true, false, 3, true, false},
          {false, true, 1, false, false},
          {true, false, 1, true, false}}},
        {"a single disabled cycle after a run arms the next one",
         {{true, true, 1, false, true},
          {false, true, 1, false, false},
          {true, false, 1, true, false}}},
        {"disabled with the pressure still there, enabled after it has gone",
         {{true, false, 1, true, false},
          {true, true, 1, false, true},
          {false, true, 4, false, false},
          {false, false, 1, false, false},
          {true, false, 2, true, false}}},
        {"the pressure never reached: the pump stays on", {{true, false, 100000, true, false}}},
    };
    for (const auto &timeline : timelines) {
        SCOPED_TRACE(timeline.name);
        // Discards the module loaded by SetUp or by the previous timeline, so that no latched
        // state carries over.
        halhost::reset();
        halhost::set_log_echo(false);
        ASSERT_EQ(load("lubrication_ostrel"), 0) << load_error;
        cycle_fn = halhost::find_funct("lubrication-ostrel");
        ASSERT_TRUE(cycle_fn);
        // Counts from zero across all steps of a timeline, not per step.
        int at = 0;
        for (const auto &step : timeline.steps) {
            for (int i = 0; i < step.cycles; ++i, ++at) {
                // One call per check: passing step.cycles as the count would hide a wrong output
                // in the middle of a step.
                cycle(step.enable, step.pressure);
                ASSERT_EQ(bit(lub_out), step.lub_out) << "cycle " << at;
                ASSERT_EQ(bit(lubricated), step.lubricated) << "cycle " << at;
            }
        }
    }
}

}  // namespace
