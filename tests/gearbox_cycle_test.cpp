// The gearbox's control cycle end to end, through the host with the shaft and spindle
// plants in the loop: when a gear change is decided, how it waits for the spindle, what
// the spindle outputs show while no shift runs, and which gear a run of requests ends in.
#include <cmath>
#include <limits>
#include <vector>

#include "gearbox_scenarios.h"

namespace {

using test_support::NEUTRAL_ROW;
using test_support::PinChange;
using test_support::row_of;

constexpr double nan_rpm = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_rpm = std::numeric_limits<double>::infinity();

class ControlCycle : public test_support::GearboxScenario {};

// The request present at start-up counts as acted upon when the gear the sensors show
// serves it: no shift, the no-shift outputs run, and the next change is decided as usual.
TEST_F(ControlCycle, TheRequestPresentAtStartUpCountsAsActedUponWhenTheGearShownServesIt) {
    stand_in_gear(row_of(100), 112.0);
    run(1000);
    EXPECT_TRUE(changes_of({"start-gear-shift", "stop-spindle"}).empty());
    EXPECT_EQ(gbf("spindle-speed-out"), 100.0);
    // The no-shift outputs run meanwhile.
    EXPECT_TRUE(gb("spindle-fast-out"));
    EXPECT_TRUE(gb("spindle-fwd-out"));
    EXPECT_FALSE(gb("spindle-at-speed"));

    const long changed_at = cycle_count + 1;
    EXPECT_EQ(request_and_settle(631.0), 1);
    ASSERT_FALSE(changes_of({"start-gear-shift"}).empty());
    EXPECT_EQ(changes_of({"start-gear-shift"}).front(),
              (PinChange{changed_at, "start-gear-shift", 1}));
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[row_of(630)].value);
    EXPECT_EQ(gbf("spindle-speed-out"), 630.0);
}

// A gear shown that does not serve an unchanged request, at start-up or because the
// shafts were moved while the spindle was off (by hand, in commissioning): the gearbox
// shifts to the request's gear before the drive runs, never turning the spindle in the
// gear the shafts were left in.
struct GearNotServingCase {
    const char *name;
    bool moved_while_off;
};

class GearShownNotServingTheRequest : public ControlCycle,
                                      public testing::WithParamInterface<GearNotServingCase> {};

TEST_P(GearShownNotServingTheRequest, ShiftsBeforeTheDriveRuns) {
    long enabled_at = 0;
    if (GetParam().moved_while_off) {
        stand_in_gear(row_of(630), 630.0);
        run(100);
        gb_set("spindle-enable", false);
        run(10);
        engage(vantor_gears[row_of(100)].value);
        run(10);
        enabled_at = cycle_count;
        gb_set("spindle-enable", true);
    } else {
        stand_in_gear(row_of(100), 630.0);
    }
    ASSERT_GT(run_until([&] { return gb("start-gear-shift"); }, 10), 0);
    ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 20000), 0);
    const long ended_at = cycle_count;
    run(100);
    EXPECT_GE(first_change("spindle-fwd-out", 1, enabled_at), ended_at);
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[row_of(630)].value);
    EXPECT_EQ(gbf("spindle-speed-out"), 630.0);
    EXPECT_TRUE(gb("spindle-fwd-out"));
    EXPECT_EQ(changes_of({"start-gear-shift"}).size(), 2u);  // one shift, no other
    EXPECT_FALSE(gb("estop-out"));
}

INSTANTIATE_TEST_SUITE_P(Gear, GearShownNotServingTheRequest,
                         testing::Values(GearNotServingCase{"AtStartUp", false},
                                         GearNotServingCase{"MovedWhileOff", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A request that the engaged gear serves counts as acted upon too, so returning to the
// one acted upon before is a change: 630 in the 630 gear, then 631 (no shift), then 100
// and 630 again shift.
TEST_F(ControlCycle, ReturningToAnEarlierRequestAfterANoShiftRequestShifts) {
    stand_in_gear(row_of(630), 630.0);
    EXPECT_EQ(request_and_settle(631.0), 0);
    EXPECT_EQ(request_and_settle(100.0), 1);
    EXPECT_EQ(request_and_settle(630.0), 1);
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[row_of(630)].value);
    EXPECT_EQ(gbf("spindle-speed-out"), 630.0);
}

// Without a shift, the range follows the request (not the engaged gear), the direction
// follows the operator and at-speed shows whether the spindle turns.
TEST_F(ControlCycle, NoShiftOutputsFollowTheRequestAndTheOperator) {
    struct Case {
        int engaged_row;
        double request;
        bool fast;
    };
    const Case cases[] = {
        {row_of(100), 99.0, true},  {row_of(100), 98.99, false},  {row_of(100), 100.0, true},
        {row_of(100), 50.0, false}, {row_of(100), 112.4, true},   {NEUTRAL_ROW, 0.0, false},
        {NEUTRAL_ROW, -3.0, false}, {NEUTRAL_ROW, nan_rpm, true}, {NEUTRAL_ROW, -inf_rpm, false},
    };
    stand_in_gear(row_of(100), 100.0);
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "request " << c.request);
        const bool forward = i % 2 == 0;
        const bool stopped = i % 3 == 0;
        engage(vantor_gears[c.engaged_row].value);
        gb_set("spindle-speed-in-abs", c.request);
        gb_set("spindle-fwd", forward);
        gb_set("spindle-rev", !forward);
        gb_set("spindle-stopped", stopped);
        cycle();
        EXPECT_FALSE(gb("start-gear-shift"));
        EXPECT_FALSE(gb("stop-spindle"));
        EXPECT_EQ(gbf("spindle-speed-out"), rpm_of(c.engaged_row));
        EXPECT_EQ(gb("spindle-fast-out"), c.fast);
        EXPECT_EQ(gb("spindle-slow-out"), !c.fast);
        EXPECT_EQ(gb("spindle-fwd-out"), forward);
        EXPECT_EQ(gb("spindle-rev-out"), !forward);
        EXPECT_EQ(gb("spindle-at-speed"), !stopped);
        ++i;
    }
}

// The speed feedback follows every change of the sensors in the cycle it is seen, a change
// of one shaft alone as well as a return to a pattern shown before; a pattern that shows
// no gear keeps the last speed.
TEST_F(ControlCycle, SpeedFeedbackFollowsEachSensorChange) {
    constexpr int no_gear = -1;  // the input stage between two positions
    struct Step {
        int row;
        double feedback;
    };
    const Step steps[] = {
        {row_of(126), 126.0}, {row_of(160), 160.0}, {row_of(200), 200.0},   {row_of(1600), 1600.0},
        {row_of(800), 800.0}, {no_gear, 800.0},     {row_of(1000), 1000.0}, {no_gear, 1000.0},
        {row_of(800), 800.0}, {NEUTRAL_ROW, 0.0},   {row_of(100), 100.0},
    };
    stand_in_gear(row_of(100), 100.0);
    ASSERT_EQ(gbf("spindle-speed-out"), 100.0);
    gb_set("spindle-enable", false);  // no decision: the feedback alone
    for (const Step &step : steps) {
        SCOPED_TRACE(testing::Message() << "row " << step.row);
        if (step.row == no_gear) {
            shafts.set_position_mm(plant::INPUT_STAGE, 5.0);
        } else {
            engage(vantor_gears[step.row].value);
        }
        cycle();
        EXPECT_EQ(gbf("spindle-speed-out"), step.feedback);
    }
}

TEST_F(ControlCycle, ARequestOfZeroStopsTheSpindleAndMovesOnlyTheBackgearToItsCenter) {
    run_in_gear(row_of(630));
    const std::uint8_t midrange = shafts.mask(plant::MIDRANGE);
    const std::uint8_t input_stage = shafts.mask(plant::INPUT_STAGE);
    const long changed_at = cycle_count + 1;
    gb_set("spindle-speed-in-abs", 0.0);
    cycle();
    EXPECT_TRUE(gb("stop-spindle"));
    EXPECT_FALSE(gb("start-gear-shift"));

    EXPECT_EQ(request_and_settle(0.0), 1);
    EXPECT_EQ(shafts.mask(plant::BACKGEAR), SHAFT_CENTER);
    EXPECT_EQ(shafts.mask(plant::MIDRANGE), midrange);
    EXPECT_EQ(shafts.mask(plant::INPUT_STAGE), input_stage);
    EXPECT_TRUE(changes_since(changed_at, {"midrange-motor", "input-stage-motor"}).empty());
    EXPECT_FALSE(changes_since(changed_at, {"reducer-motor"}).empty());
    EXPECT_EQ(gbf("spindle-speed-out"), 0.0);
    EXPECT_TRUE(gb("spindle-slow-out"));
    EXPECT_FALSE(gb("spindle-fast-out"));
}

// While the spindle coasts down, every cycle drops the stop request and decides anew; a
// request that the engaged gear serves ends the wait at once.
TEST_F(ControlCycle, ARequestForTheEngagedGearDuringTheCoastDownDropsTheStopRequest) {
    for (const double back_to : {100.0, 110.0}) {
        SCOPED_TRACE(testing::Message() << "back to " << back_to);
        run_in_gear(row_of(100));
        gb_set("spindle-speed-in-abs", 630.0);
        run(10);
        ASSERT_TRUE(gb("stop-spindle"));
        ASSERT_FALSE(spindle.stopped());
        EXPECT_FALSE(gb("spindle-at-speed"));  // no feed move on a spindle coasting down

        gb_set("spindle-speed-in-abs", back_to);
        cycle();
        EXPECT_FALSE(gb("stop-spindle"));
        EXPECT_TRUE(gb("spindle-at-speed"));  // still turning
        EXPECT_EQ(request_and_settle(back_to), 0);
        EXPECT_TRUE(changes_of({"start-gear-shift"}).empty());
        EXPECT_GE(spindle.speed_rpm(), 100.0);
        EXPECT_EQ(gbf("spindle-speed-out"), 100.0);
    }
}

TEST_F(ControlCycle, ARequestChangedDuringTheCoastDownShiftsForTheRequestAtStandstill) {
    run_in_gear(row_of(100));
    const long asked_at = cycle_count + 1;
    gb_set("spindle-speed-in-abs", 630.0);
    run(10);
    gb_set("spindle-speed-in-abs", 1000.0);
    run(10);
    gb_set("spindle-speed-in-abs", 250.0);
    while (!gb("start-gear-shift")) {
        ASSERT_LT(cycle_count, asked_at + 4000);
        cycle();
        ASSERT_TRUE(gb("stop-spindle"));
    }
    // at-speed goes off with the stop request and stays off into the shift.
    EXPECT_EQ(changes_since(asked_at, {"spindle-at-speed"}),
              (std::vector<PinChange>{{asked_at, "spindle-at-speed", 0}}));
    EXPECT_EQ(request_and_settle(250.0), 1);
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[row_of(250)].value);
    EXPECT_EQ(gbf("spindle-speed-out"), 250.0);
    EXPECT_TRUE(gb("spindle-at-speed"));
    EXPECT_GE(spindle.speed_rpm(), 250.0);
}

TEST_F(ControlCycle, DisablingTheSpindleWhileAStopRequestWaitsDefersTheDecision) {
    run_in_gear(row_of(100));
    gb_set("spindle-speed-in-abs", 630.0);
    cycle();
    ASSERT_TRUE(gb("stop-spindle"));

    gb_set("spindle-enable", false);
    spindle_requested = false;  // the operator switches the spindle off as well
    cycle();
    EXPECT_FALSE(spindle.stopped());
    EXPECT_FALSE(gb("stop-spindle"));
    for (const char *out :
         {"spindle-fwd-out", "spindle-rev-out", "spindle-fast-out", "spindle-slow-out"}) {
        EXPECT_FALSE(gb(out)) << out;
    }
    ASSERT_GT(run_until([&] { return spindle.stopped(); }, 1000), 0);
    run(500);
    EXPECT_TRUE(changes_of({"start-gear-shift"}).empty());
    EXPECT_FALSE(gb("spindle-fwd-out"));

    gb_set("spindle-enable", true);
    cycle();
    ASSERT_TRUE(gb("start-gear-shift"));

    // The run outputs stay off while the shafts move; the cycle in which the end of the
    // shift releases the spindle follows the operator again.
    spindle_requested = true;
    const long started_at = cycle_count;
    ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 20000), 0);
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[row_of(630)].value);
    const long released_at = cycle_count;
    run(600);
    EXPECT_EQ(changes_since(started_at, {"spindle-fwd-out"}),
              (std::vector<PinChange>{{released_at, "spindle-fwd-out", 1}}));
    EXPECT_EQ(gbf("spindle-speed-out"), 630.0);
}

// The operator's spindle off while the shafts move: the run outputs go off at once, so
// the drive does not start against it when the end of the shift releases the spindle;
// switched on again during the shift, they stay off until the shift releases it.
TEST_F(ControlCycle, SpindleOffDuringAShiftSwitchesTheSpindleOutputsOff) {
    run_in_gear(row_of(100));
    gb_set("spindle-speed-in-abs", 630.0);
    ASSERT_GT(run_until([&] { return gb("input-stage-motor"); }, 5000), 0);
    const std::vector<std::string> spindle_outputs = {"spindle-fwd-out", "spindle-rev-out",
                                                      "spindle-fast-out", "spindle-slow-out"};
    for (const auto &out : spindle_outputs) {
        ASSERT_EQ(gb(out), out == "spindle-fwd-out" || out == "spindle-fast-out") << out;
    }

    gb_set("spindle-enable", false);
    cycle();
    for (const auto &out : spindle_outputs) {
        EXPECT_FALSE(gb(out)) << out;
    }
    ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 20000), 0);
    EXPECT_FALSE(gb("stop-spindle"));  // released: only the run outputs hold the drive off
    run(1000);
    EXPECT_TRUE(spindle.stopped());
    EXPECT_FALSE(gb("spindle-at-speed"));

    // Switched on during the next shift: nothing is switched on while the shafts move.
    gb_set("spindle-enable", true);
    ASSERT_GT(run_until([&] { return spindle.speed_rpm() >= 630.0; }, 2000), 0);
    gb_set("spindle-speed-in-abs", 1000.0);
    ASSERT_GT(run_until([&] { return gb("start-gear-shift"); }, 4000), 0);
    gb_set("spindle-enable", false);
    cycle();
    gb_set("spindle-enable", true);
    const long enabled_at = cycle_count + 1;
    ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 20000), 0);
    const long released_at = cycle_count;
    run(600);
    // The drive starts with the release, and runs up in the 500 ms the end step gives it.
    EXPECT_EQ(changes_since(enabled_at, {"spindle-fwd-out"}),
              (std::vector<PinChange>{{released_at, "spindle-fwd-out", 1}}));
    EXPECT_EQ(gbf("spindle-speed-out"), 1000.0);
}

// While the spindle coasts down for a shift, the direction and range outputs keep their
// values, whatever the operator and the request do meanwhile.
TEST_F(ControlCycle, WaitingForStandstillKeepsTheDirectionAndRangeOutputs) {
    run_in_gear(row_of(630));
    gb_set("spindle-speed-in-abs", 100.0);
    cycle();
    ASSERT_TRUE(gb("stop-spindle"));
    const long waiting_from = cycle_count;
    gb_set("spindle-speed-in-abs", 98.0);  // below the slow-range threshold, same gear
    run(5);
    gb_set("spindle-fwd", false);
    gb_set("spindle-rev", true);
    ASSERT_GT(run_until([&] { return gb("start-gear-shift"); }, 4000), 0);
    EXPECT_EQ(changes_since(waiting_from, {"spindle-fwd-out", "spindle-rev-out", "spindle-fast-out",
                                           "spindle-slow-out"}),
              std::vector<PinChange>{});
    EXPECT_TRUE(gb("spindle-fwd-out"));
    EXPECT_TRUE(gb("spindle-fast-out"));
}

// The operator's spindle off, between shifts, while the shafts move and while the end of
// a shift gives the released spindle time to run up, forward and in reverse: from the
// first disabled cycle the spindle is not reported at speed, whether it still turns or
// not, and the run and range outputs are off; nothing comes back while it stays off.
enum class Moment { BetweenShifts, ShaftsMoving, RunUp };

struct SpindleOffCase {
    const char *name;
    Moment moment;
    bool reverse;
};

class SpindleOff : public ControlCycle, public testing::WithParamInterface<SpindleOffCase> {};

TEST_P(SpindleOff, IsNotAtSpeedAndSwitchesTheDriveOffAtOnce) {
    const SpindleOffCase &c = GetParam();
    run_in_gear(row_of(100));
    gb_set("spindle-fwd", !c.reverse);
    gb_set("spindle-rev", c.reverse);
    cycle();
    if (c.moment != Moment::BetweenShifts) {
        gb_set("spindle-speed-in-abs", 630.0);
        ASSERT_GT(run_until([&] { return gb("input-stage-motor"); }, 5000), 0);
    }
    if (c.moment == Moment::RunUp) {
        ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 20000), 0);
        run(100);  // of the 500 ms
        ASSERT_FALSE(spindle.stopped());
    }
    ASSERT_TRUE(gb(c.reverse ? "spindle-rev-out" : "spindle-fwd-out"));
    ASSERT_FALSE(gb(c.reverse ? "spindle-fwd-out" : "spindle-rev-out"));
    ASSERT_TRUE(gb("spindle-fast-out"));
    // From a shift's stop request on at-speed is off already: TRUE here shows that the
    // spindle off takes it away too.
    gb_set("spindle-at-speed", true);

    const std::vector<std::string> outputs = {"spindle-at-speed", "spindle-fwd-out",
                                              "spindle-rev-out", "spindle-fast-out",
                                              "spindle-slow-out"};
    gb_set("spindle-enable", false);
    const long off_at = cycle_count + 1;
    cycle();
    for (const auto &out : outputs) {
        EXPECT_FALSE(gb(out)) << out;
    }
    run(2000);
    EXPECT_EQ(changes_since(off_at + 1, outputs), std::vector<PinChange>{});
}

INSTANTIATE_TEST_SUITE_P(
    Moments, SpindleOff,
    testing::Values(SpindleOffCase{"BetweenShiftsForward", Moment::BetweenShifts, false},
                    SpindleOffCase{"BetweenShiftsReverse", Moment::BetweenShifts, true},
                    SpindleOffCase{"ShaftsMovingForward", Moment::ShaftsMoving, false},
                    SpindleOffCase{"ShaftsMovingReverse", Moment::ShaftsMoving, true},
                    SpindleOffCase{"RunUpForward", Moment::RunUp, false},
                    SpindleOffCase{"RunUpReverse", Moment::RunUp, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A shift from the 630 rpm gear to 100 rpm with the spindle running before it; while the
// shafts move the operator reverses the spindle (M4) and asks for 98 rpm (the same gear,
// slow range). The drive starts in the new direction and range in the cycle in which the
// end of the shift releases the spindle, not once its 500 ms to run up are over, and no
// other shift follows.
TEST_F(ControlCycle, TheReleasedDriveStartsAsTheOperatorAskedDuringTheShift) {
    run_in_gear(row_of(630));
    gb_set("spindle-speed-in-abs", 100.0);
    ASSERT_GT(run_until([&] { return gb("input-stage-motor"); }, 5000), 0);
    const long asked_at = cycle_count + 1;
    gb_set("spindle-fwd", false);
    gb_set("spindle-rev", true);
    gb_set("spindle-speed-in-abs", 98.0);
    ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 20000), 0);
    const long released_at = cycle_count;
    EXPECT_FALSE(gb("stop-spindle"));
    run(600);

    EXPECT_EQ(changes_since(asked_at, {"spindle-fwd-out", "spindle-rev-out", "spindle-fast-out",
                                       "spindle-slow-out"}),
              (std::vector<PinChange>{{released_at, "spindle-fwd-out", 0},
                                      {released_at, "spindle-rev-out", 1},
                                      {released_at, "spindle-fast-out", 0},
                                      {released_at, "spindle-slow-out", 1}}));
    EXPECT_EQ(changes_since(released_at + 1, {"start-gear-shift", "stop-spindle"}),
              std::vector<PinChange>{});
    EXPECT_EQ(gbf("spindle-speed-out"), 100.0);
    EXPECT_TRUE(gb("spindle-at-speed"));
}

// M4 during a shift, then M3 again while the released spindle runs up: the drive follows
// in the cycle of the M3 through the whole 500 ms. The cycle that ends the shift writes
// nothing; the one after it follows as between shifts.
struct RunUpCase {
    long m3_after_release;  // cycles after the one that released the spindle
    long followed_after_release;
};

class RunUp : public ControlCycle, public testing::WithParamInterface<RunUpCase> {};

TEST_P(RunUp, FollowsTheOperatorsDirection) {
    const RunUpCase &c = GetParam();
    run_in_gear(row_of(100));
    gb_set("spindle-speed-in-abs", 630.0);
    ASSERT_GT(run_until([&] { return gb("start-gear-shift"); }, 4000), 0);
    gb_set("spindle-fwd", false);
    gb_set("spindle-rev", true);
    ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 20000), 0);
    const long released_at = cycle_count;
    ASSERT_TRUE(gb("spindle-rev-out"));
    ASSERT_FALSE(gb("spindle-fwd-out"));

    run(c.m3_after_release - 1);
    gb_set("spindle-fwd", true);
    gb_set("spindle-rev", false);
    run(600);
    const long at = released_at + c.followed_after_release;
    EXPECT_EQ(changes_since(released_at + 1, {"spindle-fwd-out", "spindle-rev-out"}),
              (std::vector<PinChange>{{at, "spindle-fwd-out", 1}, {at, "spindle-rev-out", 0}}));
    EXPECT_EQ(changes_since(released_at + 1, {"start-gear-shift", "stop-spindle"}),
              std::vector<PinChange>{});
}

INSTANTIATE_TEST_SUITE_P(M3After, RunUp,
                         testing::Values(RunUpCase{1, 1}, RunUpCase{250, 250}, RunUpCase{500, 500},
                                         RunUpCase{501, 502}),
                         [](const auto &info) {
                             return std::to_string(info.param.m3_after_release) + "cycles";
                         });

// A request changed during a shift to one that needs another shift: the cycle that ends
// the first writes no run output and the next one decides, so the run outputs do not flip
// for a cycle between the two. Begun at standstill, they are off from the start of the
// shift and stay off into the next one, which starts at once; after a run-up, an M4 given
// in the cycle that ends the shift leaves them as they are while the stop request for the
// next shift holds the drive.
struct ShiftEndCase {
    const char *name;
    bool spindle_ran;
};

class ChangedRequestAtTheEnd : public ControlCycle,
                               public testing::WithParamInterface<ShiftEndCase> {};

TEST_P(ChangedRequestAtTheEnd, ShowsNoPulseOfTheRunOutputs) {
    const ShiftEndCase &c = GetParam();
    if (c.spindle_ran) {
        run_in_gear(row_of(100));
    } else {
        stand_in_gear(row_of(100), 100.0);
    }
    ASSERT_TRUE(gb("spindle-fwd-out"));
    gb_set("spindle-speed-in-abs", 630.0);
    ASSERT_GT(run_until([&] { return gb("start-gear-shift"); }, 4000), 0);
    const long started_at = cycle_count;
    run(50);
    gb_set("spindle-speed-in-abs", 1000.0);
    ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 20000), 0);
    if (c.spindle_ran) {
        run(500);  // the run-up
        gb_set("spindle-fwd", false);
        gb_set("spindle-rev", true);
        cycle();  // the shift ends
    }
    const long ended_at = cycle_count;
    run(20);

    const char *decided = c.spindle_ran ? "stop-spindle" : "start-gear-shift";
    EXPECT_EQ(first_change(decided, 1, ended_at), ended_at + 1) << decided;
    std::vector<PinChange> expected;
    if (!c.spindle_ran) {
        expected.push_back({started_at, "spindle-fwd-out", 0});
    }
    EXPECT_EQ(changes_since(started_at, {"spindle-fwd-out", "spindle-rev-out"}), expected);
}

INSTANTIATE_TEST_SUITE_P(Shifts, ChangedRequestAtTheEnd,
                         testing::Values(ShiftEndCase{"BegunAtStandstill", false},
                                         ShiftEndCase{"AfterARunUp", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A standstill report and a new request in the same cycle (the drive's zero-speed relay
// closes in the period in which the next S word arrives): at-speed, TRUE from the cycle
// before with the spindle turning, goes off in the cycle the shift starts and stays off.
TEST_F(ControlCycle, AShiftStartedOnTheFirstStandstillReportTakesAtSpeedAway) {
    stand_in_gear(row_of(100), 100.0);
    gb_set("spindle-stopped", false);
    cycle();
    ASSERT_TRUE(gb("spindle-at-speed"));

    gb_set("spindle-stopped", true);
    gb_set("spindle-speed-in-abs", 630.0);
    const long started_at = cycle_count + 1;
    cycle();
    ASSERT_TRUE(gb("start-gear-shift"));
    EXPECT_FALSE(gb("spindle-at-speed"));
    ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 20000), 0);
    run(10);
    EXPECT_EQ(changes_since(started_at, {"spindle-at-speed"}),
              (std::vector<PinChange>{{started_at, "spindle-at-speed", 0}}));
}

// A standstill report while the drive only starts to turn (its zero-speed relay still
// closed) and a request for another gear: the run outputs go off in the cycle the shift
// starts, before any shaft moves, so the spindle is not driven under the shift; they
// come back in the first cycle after it. The parameter is the time from the spindle's
// start to the new request, in cycles.
class ZeroSpeedDelay : public ControlCycle, public testing::WithParamInterface<long> {};

TEST_P(ZeroSpeedDelay, AShiftStartedInsideItSwitchesTheRunOutputsOff) {
    spindle_in_loop = true;
    engage(vantor_gears[row_of(100)].value);
    operator_ready(100.0);
    gb_set("spindle-enable", false);
    run(10);
    gb_set("spindle-enable", true);  // M3 S100
    run(GetParam());
    ASSERT_TRUE(gb("spindle-stopped"));
    ASSERT_GT(spindle.speed_rpm(), 0.0);
    gb_set("spindle-speed-in-abs", 630.0);  // S630 one block later
    cycle();
    ASSERT_TRUE(gb("start-gear-shift"));
    const long started_at = cycle_count;
    EXPECT_FALSE(gb("spindle-fwd-out"));
    EXPECT_FALSE(gb("spindle-rev-out"));
    EXPECT_TRUE(changes_of({"input-stage-motor", "midrange-motor", "reducer-motor"}).empty());

    ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 20000), 0);
    EXPECT_EQ(fatal_messages(), 0);
    EXPECT_FALSE(gb("estop-out"));
    EXPECT_EQ(first_change("spindle-fwd-out", 1, started_at), -1);
    cycle();
    EXPECT_TRUE(gb("spindle-fwd-out"));
    ASSERT_GT(run_until([&] { return spindle.speed_rpm() >= 630.0; }, 2000), 0);
    EXPECT_TRUE(gb("spindle-at-speed"));
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[row_of(630)].value);
}

INSTANTIATE_TEST_SUITE_P(RequestAfter, ZeroSpeedDelay, testing::Values(1L, 5L, 12L),
                         [](const auto &info) { return std::to_string(info.param) + "cycles"; });

// Shafts that show no gear at power-up, with the spindle standing: whatever the request
// present at the first cycle, and though neutral's 0 rpm equals the feedback's start
// value, a shift to the request's gear starts at once, from where the shafts stand.
// Neutral moves the backgear alone.
struct NoGearAtPowerUpCase {
    double request;
    int row;
};

class NoGearAtPowerUp : public ControlCycle,
                        public testing::WithParamInterface<NoGearAtPowerUpCase> {};

TEST_P(NoGearAtPowerUp, ShiftsAtOnceToTheRequestedGear) {
    const NoGearAtPowerUpCase &c = GetParam();
    for (int shaft = 0; shaft < plant::SHAFT_COUNT; ++shaft) {
        shafts.set_position_mm(shaft, 5.0);  // between two sensor windows
    }
    ASSERT_EQ(shafts.combined_mask(), 0u);
    operator_ready(c.request);
    gb_set("spindle-stopped", true);
    cycle();
    EXPECT_EQ(gbf("spindle-speed-out"), 0.0);
    EXPECT_TRUE(gb("start-gear-shift"));
    ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 20000), 0);
    run(100);
    if (c.row == NEUTRAL_ROW) {
        EXPECT_EQ(shafts.mask(plant::BACKGEAR), SHAFT_CENTER);
        EXPECT_TRUE(changes_of({"midrange-motor", "input-stage-motor"}).empty());
    } else {
        EXPECT_EQ(shafts.combined_mask(), vantor_gears[c.row].value);
    }
    EXPECT_EQ(gbf("spindle-speed-out"), rpm_of(c.row));
    EXPECT_EQ(changes_of({"start-gear-shift"}).size(), 2u);  // one shift, no other
    EXPECT_FALSE(gb("stop-spindle"));
    EXPECT_FALSE(gb("estop-out"));
}

INSTANTIATE_TEST_SUITE_P(Request, NoGearAtPowerUp,
                         testing::Values(NoGearAtPowerUpCase{-1.0, NEUTRAL_ROW},
                                         NoGearAtPowerUpCase{0.0, NEUTRAL_ROW},
                                         NoGearAtPowerUpCase{630.0, row_of(630)}),
                         [](const auto &info) {
                             return info.param.request < 0    ? std::string("NeutralBelowZero")
                                    : info.param.request == 0 ? std::string("NeutralZero")
                                                              : std::string("Gear630");
                         });

// While the spindle turns with no gear shown, the cycle decides against the last decoded
// speed as always: a request whose gear has that speed needs no shift and the outputs
// follow the operator; one that needs another gear asks for the stop first, and the shift
// starts only at standstill.
TEST_F(ControlCycle, ATurningSpindleWithNoGearShownDecidesAgainstTheLastDecodedSpeed) {
    stand_in_gear(row_of(630), 630.0);
    gb_set("spindle-stopped", false);
    shafts.set_position_mm(plant::INPUT_STAGE, 5.0);
    run(100);
    ASSERT_EQ(gbf("spindle-speed-out"), 630.0);
    EXPECT_TRUE(changes_of({"start-gear-shift", "stop-spindle"}).empty());
    EXPECT_TRUE(gb("spindle-fwd-out"));
    EXPECT_TRUE(gb("spindle-at-speed"));

    gb_set("spindle-speed-in-abs", 631.0);  // the same gear's speed: a change, no shift
    run(100);
    EXPECT_TRUE(changes_of({"start-gear-shift", "stop-spindle"}).empty());
    EXPECT_TRUE(gb("spindle-at-speed"));

    gb_set("spindle-speed-in-abs", 1000.0);
    run(100);
    EXPECT_TRUE(gb("stop-spindle"));
    EXPECT_FALSE(gb("start-gear-shift"));
    EXPECT_FALSE(gb("spindle-at-speed"));
    gb_set("spindle-stopped", true);
    cycle();
    EXPECT_TRUE(gb("start-gear-shift"));
}

// A gear that slips out under an unchanged request is shifted back at once, whether
// single precision holds the request exactly (decided once) or not (decided every cycle).
class GearSlipsOut : public ControlCycle, public testing::WithParamInterface<double> {};

TEST_P(GearSlipsOut, UnderAnUnchangedRequestIsShiftedBack) {
    stand_in_gear(row_of(1000), GetParam());
    run(50);
    ASSERT_TRUE(changes_of({"start-gear-shift"}).empty());

    engage(vantor_gears[row_of(800)].value);
    cycle();
    EXPECT_EQ(gbf("spindle-speed-out"), 800.0);
    EXPECT_TRUE(gb("start-gear-shift"));
    EXPECT_EQ(request_and_settle(GetParam()), 1);
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[row_of(1000)].value);
}

INSTANTIATE_TEST_SUITE_P(Request, GearSlipsOut, testing::Values(1000.0, 1000.1),
                         [](const auto &info) {
                             return info.param == 1000.0 ? "HeldExactly" : "NotHeldExactly";
                         });

// at-speed goes off with the stop request and comes back only from a following cycle
// that finds the spindle turning: no pulse at the end of a shift, whether the spindle
// stays standing or the request changed during the shift (another shift follows).
struct AtSpeedCase {
    const char *name;
    bool spindle_runs_again;
    double request_during_shift;  // 0: unchanged
};

class AtSpeedAfterAShift : public ControlCycle, public testing::WithParamInterface<AtSpeedCase> {};

TEST_P(AtSpeedAfterAShift, ComesOnlyFromAFollowingCycleWithTheSpindleTurning) {
    const AtSpeedCase &c = GetParam();
    run_in_gear(row_of(100));
    const long asked_at = cycle_count + 1;
    gb_set("spindle-speed-in-abs", 630.0);
    ASSERT_GT(run_until([&] { return gb("start-gear-shift"); }, 1000), 0);
    spindle_requested = c.spindle_runs_again;
    if (c.request_during_shift != 0.0) {
        run(50);
        gb_set("spindle-speed-in-abs", c.request_during_shift);
    }
    ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 20000), 0);
    const long released_at = cycle_count;
    EXPECT_FALSE(gb("stop-spindle"));
    run(600);

    std::vector<PinChange> expected{{asked_at, "spindle-at-speed", 0}};
    if (c.spindle_runs_again && c.request_during_shift == 0.0) {
        expected.push_back({released_at + 502, "spindle-at-speed", 1});
    }
    EXPECT_EQ(changes_since(asked_at, {"spindle-at-speed"}), expected);
    if (c.request_during_shift != 0.0) {
        EXPECT_TRUE(gb("stop-spindle"));  // the next shift waits for the spindle
        EXPECT_EQ(request_and_settle(c.request_during_shift), 1);
        EXPECT_EQ(gbf("spindle-speed-out"), c.request_during_shift);
        EXPECT_TRUE(gb("spindle-at-speed"));
    } else {
        EXPECT_EQ(gbf("spindle-speed-out"), 630.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Spindle, AtSpeedAfterAShift,
                         testing::Values(AtSpeedCase{"StaysStill", false, 0.0},
                                         AtSpeedCase{"RunsAgain", true, 0.0},
                                         AtSpeedCase{"RequestChangedDuringTheShift", true, 1000.0}),
                         [](const auto &info) { return std::string(info.param.name); });

// Requests from a running gear, each held until the gearbox settles, and the gear the
// gearbox ends in.
struct SequenceCase {
    const char *name;
    int start_row;
    std::vector<double> requests;
    int final_row;
    int shifts;
};

class RequestSequence : public ControlCycle, public testing::WithParamInterface<SequenceCase> {};

TEST_P(RequestSequence, EndsInTheExpectedGear) {
    const SequenceCase &c = GetParam();
    run_in_gear(c.start_row);
    int shifts = 0;
    for (const double request : c.requests) {
        shifts += request_and_settle(request);
    }
    EXPECT_EQ(shifts, c.shifts);
    EXPECT_EQ(gbf("spindle-speed-out"), rpm_of(c.final_row));
    if (c.final_row == NEUTRAL_ROW) {
        EXPECT_EQ(shafts.mask(plant::BACKGEAR), SHAFT_CENTER);
    } else {
        EXPECT_EQ(shafts.combined_mask(), vantor_gears[c.final_row].value);
    }
    // In a gear the spindle turns again at its speed; in neutral it stands.
    EXPECT_EQ(gb("spindle-at-speed"), c.final_row != NEUTRAL_ROW);
    EXPECT_FALSE(gb("stop-spindle"));
    EXPECT_FALSE(gb("estop-out"));
    EXPECT_EQ(fatal_messages(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Gearbox, RequestSequence,
    testing::Values(
        SequenceCase{"OneGearUp", row_of(100), {126}, row_of(126), 1},
        SequenceCase{"AcrossTheWholeRange", row_of(100), {4000}, row_of(4000), 1},
        SequenceCase{"AllTheWayDown", row_of(4000), {100}, row_of(100), 1},
        SequenceCase{"ZeroSelectsNeutral", row_of(630), {0}, NEUTRAL_ROW, 1},
        SequenceCase{"NegativeSelectsNeutral", row_of(630), {-250}, NEUTRAL_ROW, 1},
        SequenceCase{"HugeNegativeSelectsNeutral", row_of(630), {-1e300}, NEUTRAL_ROW, 1},
        SequenceCase{"NotANumberEndsInNeutral", row_of(630), {nan_rpm}, NEUTRAL_ROW, 1},
        SequenceCase{"OutOfNeutral", NEUTRAL_ROW, {630}, row_of(630), 1},
        SequenceCase{"WithinTheEngagedGearsBand", row_of(630), {700}, row_of(630), 0},
        SequenceCase{"HalfwayBoundaryBelongsToTheUpperGear", row_of(100), {113}, row_of(126), 1},
        SequenceCase{"JustBelowTheBoundaryStays", row_of(100), {112.4}, row_of(100), 0},
        SequenceCase{"HalfAnRpmRoundsUp", row_of(100), {112.5}, row_of(126), 1},
        SequenceCase{"TopBoundary", row_of(3150), {3575}, row_of(4000), 1},
        SequenceCase{"FarAboveTheFastestGear", row_of(630), {1e9}, row_of(4000), 1},
        SequenceCase{"Infinity", row_of(630), {inf_rpm}, row_of(4000), 1},
        SequenceCase{"ATenthOfAnRpm", row_of(100), {630.1}, row_of(630), 1},
        SequenceCase{"BackAndForth", row_of(200), {4000, 200}, row_of(200), 2},
        SequenceCase{"ARunOfRequests", row_of(100), {630, 1000, 250, 0, 3150}, row_of(3150), 5}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
