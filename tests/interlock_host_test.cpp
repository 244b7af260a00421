// The interlock's face to the host: its pins and functions, each failing step of its
// load, and any pin value or period, under which the drive keeps its gate and no count
// overflows (the sanitizer build checks the arithmetic too).
#include <cerrno>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "host_fixture.h"
#include "interlock_rig.h"

namespace {

using halhost::Op;
using test_support::InterlockRig;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr long longest = std::numeric_limits<long>::max();

class InterlockHost : public test_support::HostFixture {};

TEST_F(InterlockHost, CreatesItsPinsAndTwoFloatingPointFunctions) {
    halhost::set_new_pin_value(true, 7.0);
    InterlockRig rig;
    ASSERT_EQ(rig.load(&load_error), 0) << load_error;
    const auto pins = module_pins();
    ASSERT_EQ(pins.size(), 95u);
    int inputs = 0;
    // The contacts that start closed; the smart-serial port starts running.
    const std::set<std::string> closed = {"vantor-interlock.estop-chain-ok",
                                          "vantor-interlock.drive-ready"};
    for (const auto &p : pins) {
        EXPECT_EQ(p.name().rfind("vantor-interlock.", 0), 0u) << p.name();
        inputs += p.dir() == halhost::Dir::In ? 1 : 0;
        // Every pin is written at load: no value the host gave a new pin is left.
        if (p.type() == halhost::PinType::Bit) {
            EXPECT_EQ(p.get_bit(), closed.count(p.name()) != 0) << p.name();
        } else if (p.type() == halhost::PinType::U32) {
            EXPECT_EQ(p.get_u32(), 3u) << p.name();
        } else {
            EXPECT_NE(p.get_float(), 7.0) << p.name();
        }
    }
    EXPECT_EQ(inputs, 54);
    EXPECT_EQ(InterlockRig::flt("speed-max"), 4000.0);
    EXPECT_EQ(InterlockRig::flt("start-timeout"), 20.0);
    const auto functs = halhost::functs();
    ASSERT_EQ(functs.size(), 2u);
    EXPECT_EQ(functs[0].name(), "vantor-interlock.before-gearbox");
    EXPECT_EQ(functs[1].name(), "vantor-interlock.after-gearbox");
    for (const auto &f : functs) {
        EXPECT_TRUE(f.uses_fp());
        EXPECT_FALSE(f.reentrant());
    }
    ASSERT_EQ(halhost::components().size(), 1u);
    EXPECT_TRUE(halhost::components()[0].ready);
}

TEST_F(InterlockHost, EachFailingStepEndsTheLoadWithItsCode) {
    struct Case {
        Op op;
        int nth;
        int code;
        int expected;
    };
    const Case cases[] = {{Op::Init, 1, -3, -3},         {Op::Malloc, 1, 0, -ENOMEM},
                          {Op::PinBitNew, 1, -11, -11},  {Op::PinFloatNew, 3, -12, -12},
                          {Op::PinBitNew, 41, -13, -13}, {Op::ExportFunct, 1, -14, -14},
                          {Op::ExportFunct, 2, -15, -15}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(halhost::op_name(c.op)) + " #" + std::to_string(c.nth));
        halhost::reset();
        halhost::set_log_echo(false);
        halhost::fail_call(c.op, c.nth, c.code);
        InterlockRig rig;
        EXPECT_EQ(rig.load(&load_error), c.expected);
        EXPECT_EQ(halhost::call_count(Op::Ready), 0);
        EXPECT_TRUE(halhost::components().empty());
        EXPECT_TRUE(halhost::pins().empty());
    }
}

// Random inputs with odd numbers in every float and odd periods: the drive never runs
// both ways, nor outside its gate, and the drive's command is a speed.
TEST_F(InterlockHost, AnyValueAndPeriodKeepsTheDriveGated) {
    InterlockRig rig;
    ASSERT_EQ(rig.load(&load_error), 0) << load_error;
    std::vector<std::string> bits, floats;
    for (const auto &p : module_pins()) {
        if (p.dir() != halhost::Dir::In) {
            continue;
        }
        const std::string field = p.name().substr(std::string("vantor-interlock.").size());
        if (p.type() == halhost::PinType::Bit) {
            bits.push_back(field);
        } else if (p.type() == halhost::PinType::Float) {
            floats.push_back(field);
        }
    }
    const double odd[] = {nan, inf, -inf, -1.0, 0.0, 1e-9, 0.005, 800.0, 1e300, -1e300};
    const long periods[] = {0, -1, 1, 1000000, -1000000, longest, std::numeric_limits<long>::min()};
    // From a running spindle, rare changes, so that the drive runs for stretches; every
    // 500 periods the spindle is started afresh.
    auto start_afresh = [&] {
        for (const auto &b : bits) {
            rig.set(b, b == "estop-chain-ok" || b == "drive-ready");
        }
        for (const auto &f : floats) {
            rig.set(f, f.ends_with("timeout") ? 1.0 : 0.0);
        }
        rig.period(2);
        rig.running();
    };
    std::mt19937 random(27);
    int running_periods = 0;
    for (int step = 0; step < 50000; ++step) {
        if (step % 500 == 0) {
            start_afresh();
        }
        for (const auto &b : bits) {
            if (random() % 400 == 0) {
                rig.set(b, !rig.bit(b));
            }
        }
        for (const auto &f : floats) {
            if (random() % 400 == 0) {
                rig.set(f, odd[random() % std::size(odd)]);
            }
        }
        rig.period(1, random() % 50 == 0 ? periods[random() % std::size(periods)] : 1000000);
        const bool fwd = rig.bit("drive-fwd");
        const bool rev = rig.bit("drive-rev");
        ASSERT_FALSE(fwd && rev) << "step " << step;
        if (fwd || rev) {
            ++running_periods;
            ASSERT_TRUE(rig.bit("machine-on") && rig.bit("spindle-on") &&
                        rig.bit("estop-user-ok") && !rig.bit("estop-active") &&
                        !rig.bit("estop-fault") && !rig.bit("lube-hold"))
                << "step " << step;
            ASSERT_EQ(fwd, rig.bit("spindle-forward") && rig.bit("gearbox-fwd"));
        }
        const double speed = rig.flt("speed-limited");
        ASSERT_FALSE(std::isnan(speed)) << "step " << step;
        ASSERT_GE(speed, 0.0) << "step " << step;
    }
    EXPECT_GT(running_periods, 1000);
}

// A period of 0 or below lets no time pass; one of the longest period runs out every
// limit in one period, and the counts stay at their top without wrapping.
TEST_F(InterlockHost, PeriodsThatAreNoTimeOrTheLongestTime) {
    InterlockRig rig;
    ASSERT_EQ(rig.load(&load_error), 0) << load_error;
    rig.machine_on();
    rig.set("backgear-motor", true);
    for (const long period : {0L, -1L, std::numeric_limits<long>::min()}) {
        rig.period(1000, period);
        EXPECT_FALSE(rig.bit("estop-fault")) << period;
    }
    // The longest period is the longest limit: reached in one, and the count does not
    // wrap in the next.
    rig.set("motor-timeout", inf);
    rig.period(1, longest);
    EXPECT_TRUE(rig.bit("estop-fault"));
    rig.period(1, longest);
    EXPECT_TRUE(rig.bit("estop-fault"));
    rig.set("motor-timeout", 3.0);
    rig.period(5, longest);
    EXPECT_TRUE(rig.bit("estop-fault"));
    rig.set("backgear-motor", false);
    rig.period();
    EXPECT_FALSE(rig.bit("estop-fault"));
}

// A count stops at its limit: however long the motor has run, a limit raised after it
// ran out runs out again once the count has gone from the old limit to the new one.
TEST_F(InterlockHost, ACountStopsAtItsLimit) {
    InterlockRig rig;
    ASSERT_EQ(rig.load(&load_error), 0) << load_error;
    rig.machine_on();
    rig.set("motor-timeout", 0.5);
    rig.set("input-stage-motor", true);
    rig.period(10000, 1000000);  // 10 s
    EXPECT_TRUE(rig.bit("estop-fault"));
    rig.set("motor-timeout", 0.8);
    rig.period(299, 1000000);
    EXPECT_FALSE(rig.bit("estop-fault"));
    rig.period(1, 1000000);
    EXPECT_TRUE(rig.bit("estop-fault"));
}

// A limit that is not a number, or not above 0, runs out in the first period; an
// infinite one does not run out in any time a machine runs.
TEST_F(InterlockHost, BrokenLimitsDoNotSwitchTheWatchdogOff) {
    struct Case {
        double limit;
        bool fault_in_first_period;
    };
    const Case cases[] = {{nan, true}, {-1.0, true}, {0.0, true}, {-inf, true}, {inf, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        halhost::reset();
        halhost::set_log_echo(false);
        InterlockRig rig;
        ASSERT_EQ(rig.load(&load_error), 0) << load_error;
        rig.machine_on();
        rig.set("motor-timeout", c.limit);
        rig.set("midrange-motor", true);
        rig.period();
        EXPECT_EQ(rig.bit("estop-fault"), c.fault_in_first_period);
        rig.period(100000);
        EXPECT_EQ(rig.bit("estop-fault"), c.fault_in_first_period);
    }
}

// The clamp for odd limits: a limit that is not a number limits nothing, crossed limits
// give the maximum, and nothing below 0 reaches the drive.
TEST_F(InterlockHost, TheRequestClampWithOddLimits) {
    struct Case {
        double request, min, max, expected;
    };
    const Case cases[] = {
        {800, 50, 4000, 800}, {20, 50, 4000, 50},   {9000, 50, 4000, 4000}, {inf, 50, 4000, 4000},
        {-5, 50, 4000, 0},    {800, nan, nan, 800}, {800, 1000, 500, 500},  {800, 50, -10, 0},
        {1e-6, 50, 4000, 0},  {2e-6, 50, 4000, 50},
    };
    InterlockRig rig;
    ASSERT_EQ(rig.load(&load_error), 0) << load_error;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.request) + " in " + std::to_string(c.min) + ".." +
                     std::to_string(c.max));
        rig.set("spindle-speed-cmd", c.request);
        rig.set("speed-min", c.min);
        rig.set("speed-max", c.max);
        rig.period();
        EXPECT_EQ(rig.flt("speed-limited"), c.expected);
        EXPECT_EQ(rig.flt("gearbox-speed-request"), c.expected);
    }
}

}  // namespace
