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

TEST_F(ControlCycle, TheRequestPresentAtStartUpCountsAsActedUpon) {
    stand_in_gear(row_of(100), 630.0);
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
        EXPECT_TRUE(gb("spindle-at-speed"));  // kept while waiting for standstill

        gb_set("spindle-speed-in-abs", back_to);
        cycle();
        EXPECT_FALSE(gb("stop-spindle"));
        EXPECT_TRUE(gb("spindle-at-speed"));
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
    const long started_at = cycle_count;
    // at-speed stays as it was until the shift starts.
    EXPECT_EQ(changes_since(asked_at, {"spindle-at-speed"}),
              (std::vector<PinChange>{{started_at, "spindle-at-speed", 0}}));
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

    // Once the shift runs, spindle-enable has no effect until it has ended.
    gb_set("spindle-enable", false);
    gb_set("spindle-fwd-out", true);
    run(200);
    EXPECT_TRUE(gb("spindle-fwd-out"));
    ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 20000), 0);
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[row_of(630)].value);
    run(600);  // the end sequence, then a cycle of its own
    EXPECT_FALSE(gb("spindle-fwd-out"));
    EXPECT_EQ(gbf("spindle-speed-out"), 630.0);
}

TEST_F(ControlCycle, SensorsShowingNoGearFromTheStartLeaveTheFeedbackAtZero) {
    for (int shaft = 0; shaft < plant::SHAFT_COUNT; ++shaft) {
        shafts.set_position_mm(shaft, 5.0);  // between two sensor windows
    }
    ASSERT_EQ(shafts.combined_mask(), 0u);
    operator_ready(630.0);
    gb_set("spindle-stopped", true);
    run(100);
    EXPECT_EQ(gbf("spindle-speed-out"), 0.0);
    EXPECT_TRUE(changes_of({"start-gear-shift"}).empty());

    // Neutral's 0 rpm equals the last decoded speed: no shift.
    gb_set("spindle-speed-in-abs", 0.0);
    run(100);
    EXPECT_TRUE(changes_of({"start-gear-shift"}).empty());
    EXPECT_TRUE(gb("spindle-slow-out"));

    // Back to the request taken at start-up: still the one acted upon.
    EXPECT_EQ(request_and_settle(630.0), 0);
    EXPECT_EQ(request_and_settle(1000.0), 1);
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[row_of(1000)].value);
    EXPECT_EQ(gbf("spindle-speed-out"), 1000.0);
    EXPECT_FALSE(gb("estop-out"));
}

// A request single precision holds exactly is decided once; one it cannot hold is
// decided in every cycle, so a gear that slips out is shifted back at once.
struct SlipCase {
    double request;
    bool shifts_back;
};

class GearSlipsOut : public ControlCycle, public testing::WithParamInterface<SlipCase> {};

TEST_P(GearSlipsOut, UnderAnUnchangedRequest) {
    stand_in_gear(row_of(1000), GetParam().request);
    run(50);
    ASSERT_TRUE(changes_of({"start-gear-shift"}).empty());

    engage(vantor_gears[row_of(800)].value);
    cycle();
    EXPECT_EQ(gbf("spindle-speed-out"), 800.0);
    EXPECT_EQ(gb("start-gear-shift"), GetParam().shifts_back);
    EXPECT_EQ(request_and_settle(GetParam().request), GetParam().shifts_back ? 1 : 0);
    EXPECT_EQ(shafts.combined_mask(),
              vantor_gears[row_of(GetParam().shifts_back ? 1000 : 800)].value);
}

INSTANTIATE_TEST_SUITE_P(Request, GearSlipsOut,
                         testing::Values(SlipCase{1000.0, false}, SlipCase{1000.1, true}),
                         [](const auto &info) {
                             return info.param.shifts_back ? "NotHeldExactly" : "HeldExactly";
                         });

// The end of a shift reports at-speed 500 ms after releasing the spindle; the next
// cycle reports it again from spindle-stopped.
class AtSpeedAfterAShift : public ControlCycle, public testing::WithParamInterface<bool> {};

TEST_P(AtSpeedAfterAShift, FollowsTheSpindleOneCycleAfterTheEndSequence) {
    const bool spindle_runs_again = GetParam();
    run_in_gear(row_of(100));
    gb_set("spindle-speed-in-abs", 630.0);
    ASSERT_GT(run_until([&] { return gb("start-gear-shift"); }, 1000), 0);
    const long started_at = cycle_count;
    spindle_requested = spindle_runs_again;
    ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 20000), 0);
    const long released_at = cycle_count;
    EXPECT_FALSE(gb("stop-spindle"));
    run(600);

    std::vector<PinChange> expected{{started_at, "spindle-at-speed", 0},
                                    {released_at + 501, "spindle-at-speed", 1}};
    if (!spindle_runs_again) {
        expected.push_back({released_at + 502, "spindle-at-speed", 0});
    }
    EXPECT_EQ(changes_since(started_at, {"spindle-at-speed"}), expected);
    EXPECT_EQ(gbf("spindle-speed-out"), 630.0);
}

INSTANTIATE_TEST_SUITE_P(Spindle, AtSpeedAfterAShift, testing::Bool(),
                         [](const auto &info) { return info.param ? "RunsAgain" : "StaysStill"; });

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
