// The spindle twitch, driven through the module's pins by a shift that never ends (the
// shaft sensors stay where they are, so the input stage's motor keeps running and the
// twitch runs on): its timeline, a restart with an output still on, a stop in the middle
// of an on-phase, and both outputs on when a phase runs out.
#include <vantor_common.h>

#include <string>

#include "gearbox_rig.h"

namespace {

using test_support::PinChange;

const std::vector<std::string> twitch_outputs = {"twitch-cw", "twitch-ccw", "kusapin"};
const std::string both_on_message =
    "vantor_gearbox FATAL ERROR: twitch cw + ccw are on, triggering emergency stop!\n";

class Twitch : public test_support::GearboxRig {
protected:
    void SetUp() override {
        GearboxRig::SetUp();
        engage(vantor_gears[1].value);  // 100 rpm
        shafts_in_loop = false;
    }

    // Starts the endless shift (to 630 rpm) with the spindle standing; returns its cycle.
    long start(long period_ns = default_period_ns) {
        return start_shift(100.0, 630.0, false, period_ns);
    }

    // An external emergency stop and its release: the twitch stops, the shift is over.
    // The spindle enable drops with it, as the machine controller's does, so that no
    // shift starts again afterwards.
    void emergency_stop() {
        gb_set("estop-in", true);
        gb_set("spindle-enable", false);
        cycle();
        gb_set("estop-in", false);
        cycle();
        ASSERT_FALSE(gb("start-gear-shift"));
    }
};

// With n_on = ceil(100 ms / P) and n_off = ceil(500 ms / P), from the start cycle c: cw on
// at c+1, off at c+2+n_on, ccw on at c+3+n_on+n_off, off at c+4+2n_on+n_off, cw on again
// at c+5+2n_on+2n_off; kusapin on from c.
struct TimelineCase {
    long period_ns;
    long cw_on, cw_off, ccw_on, ccw_off, cw_on_again;
};

class TwitchTimeline : public Twitch, public ::testing::WithParamInterface<TimelineCase> {};

TEST_P(TwitchTimeline, AlternatesFromClockwise) {
    const TimelineCase &t = GetParam();
    const long c = start(t.period_ns);
    run(t.cw_on_again + 10, t.period_ns);

    const std::vector<PinChange> expected = {
        {c, "kusapin", 1},
        {c + t.cw_on, "twitch-cw", 1},
        {c + t.cw_off, "twitch-cw", 0},
        {c + t.ccw_on, "twitch-ccw", 1},
        {c + t.ccw_off, "twitch-ccw", 0},
        {c + t.cw_on_again, "twitch-cw", 1},
    };
    EXPECT_EQ(changes_since(c, twitch_outputs), expected);
    EXPECT_TRUE(halhost::messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Periods, TwitchTimeline,
                         ::testing::Values(
                             // 1 ms: n_on 100, n_off 500
                             TimelineCase{1000000, 1, 102, 603, 704, 1205},
                             // 0.3 ms: n_on 334, n_off 1667
                             TimelineCase{300000, 1, 336, 2004, 2339, 4007}),
                         [](const auto &info) {
                             return std::to_string(info.param.period_ns) + "ns";
                         });

// A start while a direction output is on (driven from outside the module): in the start
// cycle both go off and kusapin stays off; one cycle later the twitch runs (kusapin on),
// and the first on-phase, clockwise as always after loading, begins one cycle after that.
class TwitchRestart : public Twitch, public ::testing::WithParamInterface<const char *> {};

TEST_P(TwitchRestart, SwitchesOffFirstAndStartsOneCycleLater) {
    const std::string output_on = GetParam();
    gb_set(output_on, true);
    const long c = start();
    run(200);

    const std::vector<PinChange> expected = {
        {c, output_on, 0},
        {c + 1, "kusapin", 1},
        {c + 2, "twitch-cw", 1},
        {c + 103, "twitch-cw", 0},
    };
    EXPECT_EQ(changes_since(c, twitch_outputs), expected);
}

INSTANTIATE_TEST_SUITE_P(Outputs, TwitchRestart, ::testing::Values("twitch-cw", "twitch-ccw"),
                         [](const auto &info) {
                             return std::string(info.param) == "twitch-cw" ? "cw" : "ccw";
                         });

// A stop switches the outputs and kusapin off in that same cycle; the next twitch begins
// with the direction opposite to the last one switched on.
struct StopCase {
    long stop_after;  // cycles from the start
    const char *output_on;
    const char *next_direction;
};

class TwitchStop : public Twitch, public ::testing::WithParamInterface<StopCase> {};

TEST_P(TwitchStop, NextTwitchContinuesTheAlternation) {
    const StopCase &s = GetParam();
    const long c = start();
    run(s.stop_after - 1);
    if (s.output_on != nullptr) {
        ASSERT_TRUE(gb(s.output_on));
    }
    emergency_stop();
    const long stopped = c + s.stop_after;
    for (const auto &name : twitch_outputs) {
        EXPECT_FALSE(gb(name)) << name;
    }
    EXPECT_EQ(first_change("kusapin", 0, c), stopped);
    if (s.output_on != nullptr) {
        EXPECT_EQ(first_change(s.output_on, 0, c), stopped);
    }

    gb_set("spindle-speed-in-abs", 800.0);
    gb_set("spindle-enable", true);
    cycle();
    ASSERT_TRUE(gb("start-gear-shift"));
    const long c2 = cycle_count;
    run(5);
    const std::vector<PinChange> expected = {{c2, "kusapin", 1}, {c2 + 1, s.next_direction, 1}};
    EXPECT_EQ(changes_since(c2, twitch_outputs), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, TwitchStop,
    ::testing::Values(StopCase{50, "twitch-cw", "twitch-ccw"},   // clockwise on-phase
                      StopCase{300, nullptr, "twitch-ccw"},      // off-phase after it
                      StopCase{650, "twitch-ccw", "twitch-cw"},  // counter-clockwise on
                      StopCase{1000, nullptr, "twitch-cw"}),     // off-phase after it
    [](const auto &info) { return "after" + std::to_string(info.param.stop_after); });

// Both outputs on when a phase runs out (the second one driven from outside): the fatal
// message and the emergency-stop request, in every cycle, with both outputs left on,
// until the twitch is stopped.
TEST_F(Twitch, BothOutputsOnWhenAPhaseRunsOutRaisesEstopEachCycleUntilStopped) {
    const long c = start();
    run(50);
    gb_set("twitch-ccw", true);
    run(51);  // up to c + 101, the last cycle of the on-phase
    EXPECT_EQ(messages_with(both_on_message), 0);
    EXPECT_FALSE(gb("estop-out"));

    cycle();  // c + 102: the on-phase runs out
    EXPECT_EQ(messages_with(both_on_message), 1);
    EXPECT_TRUE(gb("estop-out"));
    EXPECT_TRUE(gb("twitch-cw"));
    EXPECT_TRUE(gb("twitch-ccw"));
    run(9);
    EXPECT_EQ(messages_with(both_on_message), 10);
    EXPECT_EQ(cycle_count, c + 111);

    emergency_stop();
    run(100);
    EXPECT_EQ(messages_with(both_on_message), 10);
    EXPECT_FALSE(gb("twitch-cw"));
    EXPECT_FALSE(gb("twitch-ccw"));
}

}  // namespace
