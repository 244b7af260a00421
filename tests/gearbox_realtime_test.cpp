// The gearbox's cycle as realtime code, through the host: HAL memory is taken in the
// first full cycle only, and no request value or period makes it misbehave (the
// sanitizer build turns any undefined behaviour into a failure).
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>

#include "gearbox_scenarios.h"

namespace {

using test_support::estop_message;
using test_support::row_of;

class RealtimeCycle : public test_support::GearboxScenario {
protected:
    // Shifts, waits for the spindle, emergency stops, a disabled spindle and odd
    // requests: the paths a cycle can take after setup.
    void exercise_every_path() {
        run(500);
        request_and_settle(630.0);
        request_and_settle(0.0);
        gb_set("spindle-speed-in-abs", 4000.0);
        ASSERT_GT(run_until([&] { return gb("start-gear-shift"); }, 1000), 0);
        run(300);
        gb_set("estop-in", true);
        run(50);
        gb_set("estop-in", false);
        run(600);
        gb_set("spindle-enable", false);
        gb_set("spindle-speed-in-abs", 1250.0);
        run(100);
        gb_set("spindle-enable", true);
        request_and_settle(1250.0);
        request_and_settle(std::numeric_limits<double>::quiet_NaN());
        request_and_settle(1e300);
        request_and_settle(100.1);
        run(100, 0);
        run(100, -1000000);
    }
};

TEST_F(RealtimeCycle, NoHalMemoryIsTakenAfterTheFirstFullCycle) {
    spindle_in_loop = true;
    engage(vantor_gears[row_of(100)].value);
    operator_ready(100.0);
    const std::size_t at_load = halhost::memory_used();
    cycle();
    const std::size_t after_setup = halhost::memory_used();
    const int allocations = halhost::call_count(halhost::Op::Malloc);
    EXPECT_GT(after_setup, at_load);  // the two search trees

    exercise_every_path();
    EXPECT_GT(messages_with(estop_message), 0);  // the paths were really taken
    EXPECT_EQ(halhost::memory_used(), after_setup);
    EXPECT_EQ(halhost::call_count(halhost::Op::Malloc), allocations);
}

TEST_F(RealtimeCycle, AFailedTreeBuildIsNotRetried) {
    spindle_in_loop = true;
    engage(vantor_gears[row_of(100)].value);
    operator_ready(100.0);
    halhost::set_memory_limit(halhost::memory_used());  // HAL memory is full
    cycle();
    EXPECT_GT(messages_with("VANTOR_GEARBOX: failed to allocate memory for tree node!"), 0);
    const int allocations = halhost::call_count(halhost::Op::Malloc);

    exercise_every_path();
    EXPECT_EQ(halhost::call_count(halhost::Op::Malloc), allocations);
}

TEST_F(RealtimeCycle, AnyRequestAndAnyPeriodIsHandled) {
    const double requests[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               DBL_MAX,
                               -DBL_MAX,
                               1e39,  // beyond single precision
                               DBL_MIN,
                               std::numeric_limits<double>::denorm_min(),
                               -0.0,
                               2147483648.0,
                               4294967296.0,
                               -2147483649.0,
                               16777217.0,
                               3999.9999,
                               4000.0001,
                               99.0,
                               630.0};
    const long periods[] = {1000000, 0, -1, 1, LONG_MIN, LONG_MAX, 5000000};
    stand_in_gear(row_of(630), 630.0);
    for (const double request : requests) {
        for (const long period : periods) {
            SCOPED_TRACE(testing::Message() << "request " << request << ", period " << period);
            gb_set("spindle-speed-in-abs", request);
            for (int i = 0; i < 20; ++i) {
                cycle(period);
                bool known_speed = false;
                for (const auto &row : vantor_gears) {
                    known_speed = known_speed || gbf("spindle-speed-out") == row.key;
                }
                ASSERT_TRUE(known_speed) << gbf("spindle-speed-out");
                ASSERT_FALSE(gb("spindle-fast-out") && gb("spindle-slow-out"));
                ASSERT_FALSE(gb("twitch-cw") && gb("twitch-ccw"));
            }
        }
    }
    EXPECT_EQ(fatal_messages(), 0);
    EXPECT_FALSE(gb("estop-out"));

    // With an ordinary period again, the gearbox reaches the gear asked for.
    request_and_settle(1000.0);
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[row_of(1000)].value);
    EXPECT_EQ(gbf("spindle-speed-out"), 1000.0);
}

}  // namespace
