// The lubrication module through the host: registration, the cycle's net result for
// every reachable state, and the timeline of machine enables.
#include <cerrno>

#include "host_fixture.h"

namespace {

using halhost::Op;

// These names are the module's interface and must match its pins exactly. The constant
// `lubricated` names the last-machine-enable pin, which holds the state L used in the tests below.
constexpr const char *enable = "lubrication-ostrel.machine-enable";
constexpr const char *lub_out = "lubrication-ostrel.lub-out";
constexpr const char *pressure = "lubrication-ostrel.lub-pressure-reached";
constexpr const char *lubricated = "lubrication-ostrel.last-machine-enable";

class Lubrication : public test_support::HostFixture {
protected:
    // The base fixture is set up before the load. A failed ASSERT here stops the test body from
    // running with an empty function handle.
    void SetUp() override {
        HostFixture::SetUp();
        ASSERT_EQ(load("lubrication_ostrel"), 0) << load_error;
        cycle_fn = halhost::find_funct("lubrication-ostrel");
        ASSERT_TRUE(cycle_fn);
    }
    // Sets both inputs once, then calls the function directly with a period of 1000000 ns, without
    // any thread. The outputs can be checked after the last call only, so tests that care about
    // each cycle call this in a loop.
    void cycle(bool e, bool p, int times = 1) {
        set(enable, e);
        set(pressure, p);
        for (int i = 0; i < times; ++i) {
            cycle_fn.call(1000000);
        }
    }
    halhost::Funct cycle_fn;
};

// Does not load the module, so a test can first change pin defaults or arm a failure.
class LubricationRegistration : public test_support::HostFixture {};

TEST_F(LubricationRegistration, CreatesFourFalseBitPinsAndOneFunction) {
    // Lets new pins start non-zero, so the FALSE values checked below must have been written by
    // the module itself.
    halhost::set_new_pin_value(true, 1.0);
    ASSERT_EQ(load("lubrication_ostrel"), 0) << load_error;
    const std::pair<const char *, halhost::Dir> expected[] = {{enable, halhost::Dir::In},
                                                              {lub_out, halhost::Dir::Out},
                                                              {pressure, halhost::Dir::In},
                                                              {lubricated, halhost::Dir::Out}};
    const auto pins = module_pins();
    ASSERT_EQ(pins.size(), 4u);
    // The comparison goes by index, so the order in which the pins are listed is checked along
    // with their names.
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

TEST_F(LubricationRegistration, EachFailingStepEndsTheLoadWithItsCode) {
    struct Case {
        Op op;
        int nth;
        int code;
        int expected;
        int pins_attempted;
        int exits;
    };
    // A failed hal_init leaves no component, so no exit is due; each later failure needs exactly
    // one. A null from hal_malloc carries no code, so the module supplies -ENOMEM. If pin 3 fails,
    // three attempts are counted and the fourth is never made.
    const Case cases[] = {
        {Op::Init, 1, -3, -3, 0, 0},          {Op::Malloc, 1, 0, -ENOMEM, 0, 1},
        {Op::PinBitNew, 1, -11, -11, 1, 1},   {Op::PinBitNew, 2, -12, -12, 2, 1},
        {Op::PinBitNew, 3, -13, -13, 3, 1},   {Op::PinBitNew, 4, -14, -14, 4, 1},
        {Op::ExportFunct, 1, -15, -15, 4, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(halhost::op_name(c.op)) + " #" + std::to_string(c.nth));
        // The reset clears the calls and the armed failure of the row before, so the counts below
        // belong to this load.
        halhost::reset();
        halhost::set_log_echo(false);
        halhost::fail_call(c.op, c.nth, c.code);
        EXPECT_EQ(load("lubrication_ostrel"), c.expected);
        EXPECT_EQ(halhost::call_count(Op::PinBitNew), c.pins_attempted);
        EXPECT_EQ(halhost::call_count(Op::Exit), c.exits);
        EXPECT_EQ(halhost::call_count(Op::Ready), 0);
        EXPECT_TRUE(halhost::components().empty());
        EXPECT_TRUE(halhost::pins().empty());
    }
}

TEST_F(LubricationRegistration, UnloadCallsHalExit) {
    ASSERT_EQ(load("lubrication_ostrel"), 0) << load_error;
    // Forgets the calls of the load, leaving those made by the unload to be checked.
    halhost::clear_calls();
    ASSERT_EQ(halhost::unload_module("lubrication_ostrel"), 0);
    EXPECT_EQ(calls_of(Op::Exit), std::vector<std::string>{"lubrication_ostrel"});
}

// lub-out = E and not L and not P; the new L = E and (L or P).
TEST_F(Lubrication, NetResultOfOneCycleForEveryState) {
    for (int e = 0; e <= 1; ++e) {
        for (int l = 0; l <= 1; ++l) {
            for (int p = 0; p <= 1; ++p) {
                SCOPED_TRACE("E=" + std::to_string(e) + " L=" + std::to_string(l) +
                             " P=" + std::to_string(p));
                // L can only be reached through the module's own logic: a disabled cycle clears
                // it, and a cycle with enable and pressure sets it. The ASSERT below confirms the
                // starting state before the cycle under test.
                cycle(false, false);  // Disabled: L false
                if (l) {
                    cycle(true, true);  // Lubricated: L true
                }
                ASSERT_EQ(bit(lubricated), l != 0);
                cycle(e, p);
                // For E=1, L=0, P=1 the output stays off and L becomes true in the same cycle; for
                // E=1, L=0, P=0 the output is on and L stays false.
                EXPECT_EQ(bit(lub_out), e && !l && !p);
                EXPECT_EQ(bit(lubricated), e && (l || p));
            }
        }
    }
}

TEST_F(Lubrication, OneEnableLubricatesUntilPressureThenNotAgain) {
    struct Step {
        bool enable, pressure;
        int cycles;
        bool lub_out, lubricated;
    };
    // The rows run on from each other without a reset, so each starts in the state the last one
    // left. Pressure in the third row sets L, which keeps the output off until the disabled row
    // clears it.
    const Step timeline[] = {
        {false, false, 5, false, false},  // before the enable
        {true, false, 50, true, false},   // lubricating, no pressure yet
        {true, true, 1, false, true},     // pressure reached
        {true, false, 20, false, true},   // pressure gone: no second run
        {true, true, 3, false, true},    {false, false, 4, false, false},  // disabled
        {true, false, 2, true, false},  // the next enable starts over
    };
    for (const auto &step : timeline) {
        // Runs one cycle at a time and checks both outputs after each, so a change in the middle
        // of a step is noticed.
        for (int i = 0; i < step.cycles; ++i) {
            cycle(step.enable, step.pressure);
            ASSERT_EQ(bit(lub_out), step.lub_out);
            ASSERT_EQ(bit(lubricated), step.lubricated);
        }
    }
}

// No disabled cycle comes first: the state left by the load must already count as disabled.
TEST_F(Lubrication, FirstCycleAfterLoadSwitchesOnAtOnce) {
    cycle(true, false);
    EXPECT_TRUE(bit(lub_out));
}

// Pressure on the first enabled cycle sets L at once. The ten cycles without pressure then show
// that L alone holds the output off.
TEST_F(Lubrication, EnableWithPressureAlreadyReachedNeverLubricates) {
    cycle(true, true);
    EXPECT_FALSE(bit(lub_out));
    EXPECT_TRUE(bit(lubricated));
    cycle(true, false, 10);
    EXPECT_FALSE(bit(lub_out));
}

// The run ends with L still false, so the new enable has nothing to block it.
TEST_F(Lubrication, DisableBeforePressureStopsAndTheNextEnableStartsOver) {
    cycle(true, false, 3);
    cycle(false, false);
    EXPECT_FALSE(bit(lub_out));
    EXPECT_FALSE(bit(lubricated));
    cycle(true, false);
    EXPECT_TRUE(bit(lub_out));
}

TEST_F(Lubrication, ASingleDisabledCycleArmsTheNextRun) {
    cycle(true, true);
    // Pressure stays on during the disabled cycle, which shows that the missing enable clears L
    // whatever the pressure is.
    cycle(false, true);
    EXPECT_FALSE(bit(lubricated));
    cycle(true, false);
    EXPECT_TRUE(bit(lub_out));
}

TEST_F(Lubrication, PressureNeverReachedKeepsLubricating) {
    // At 1000000 ns each, the 100000 cycles stand for 100 seconds: the module has no time limit
    // within that span.
    cycle(true, false, 100000);
    EXPECT_TRUE(bit(lub_out));
    EXPECT_FALSE(bit(lubricated));
}

}  // namespace
