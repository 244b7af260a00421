// The gearbox under an external emergency stop, through the host with the plants in the
// loop: the one reaction at each rising edge of estop-in, nothing at all while it is
// held, the end of an interrupted shift after it, and an emergency stop present before
// the module has ever been set up.
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "gearbox_scenarios.h"

namespace {

using test_support::estop_message;
using test_support::PinChange;
using test_support::row_of;

// Outputs that only the shift sequencer and the twitch drive.
const std::vector<std::string> shift_outputs = {
    "input-stage-motor", "midrange-motor", "reducer-motor", "reverse-direction", "motor-lowspeed",
    "twitch-cw",         "twitch-ccw",     "kusapin",       "start-gear-shift"};

bool same_value(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

double pin_value(const halhost::Pin &p) {
    return p.type() == halhost::PinType::Bit ? (p.get_bit() ? 1.0 : 0.0) : p.get_float();
}

void set_pin_value(const halhost::Pin &p, double v) {
    if (p.type() == halhost::PinType::Bit) {
        p.set_bit(v != 0.0);
    } else {
        p.set_float(v);
    }
}

class ExternalEstop : public test_support::GearboxScenario {
protected:
    // Gives every pin but estop-in a fresh value before each of `cycles` cycles and
    // returns the pins that a cycle changed; the plants are kept out of the loop.
    std::vector<std::string> pins_written_in(int cycles) {
        const bool shafts_were_in = shafts_in_loop;
        const bool spindle_was_in = spindle_in_loop;
        shafts_in_loop = spindle_in_loop = false;
        const double floats[] = {0.0,   630.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                                 1e300, 98.99};
        std::vector<std::string> written;
        for (int round = 0; round < cycles; ++round) {
            std::vector<std::pair<halhost::Pin, double>> given;
            int i = 0;
            for (const auto &p : halhost::pins()) {
                if (p.name() == full("estop-in")) {
                    continue;
                }
                const double v = p.type() == halhost::PinType::Bit
                                     ? static_cast<double>((round + i) % 2)
                                     : floats[(round + i) % std::size(floats)];
                set_pin_value(p, v);
                given.emplace_back(p, v);
                ++i;
            }
            cycle();
            for (const auto &[p, v] : given) {
                if (!same_value(pin_value(p), v)) {
                    written.push_back(p.name());
                }
            }
        }
        shafts_in_loop = shafts_were_in;
        spindle_in_loop = spindle_was_in;
        return written;
    }

    static std::vector<std::pair<halhost::Pin, double>> snapshot() {
        std::vector<std::pair<halhost::Pin, double>> values;
        for (const auto &p : halhost::pins()) {
            values.emplace_back(p, pin_value(p));
        }
        return values;
    }

    static void restore(const std::vector<std::pair<halhost::Pin, double>> &values) {
        for (const auto &[p, v] : values) {
            set_pin_value(p, v);
        }
    }
};

// The machine controller drops the operator's spindle enable (spindle.0.on) in an
// emergency stop; the tests below do the same with estop-in.
TEST_F(ExternalEstop, DuringAShiftStopsItFreezesWhileHeldAndTheEndSequenceFinishesAfter) {
    run_in_gear(row_of(100));
    gb_set("spindle-speed-in-abs", 630.0);
    // Catch the input stage moving toward its center while the twitch pulses.
    ASSERT_GT(run_until(
                  [&] {
                      return gb("input-stage-motor") && gb("reverse-direction") &&
                             gb("motor-lowspeed") && gb("twitch-ccw") && gb("kusapin");
                  },
                  5000),
              0);
    gb_set("estop-out", true);  // as if a fault had raised it
    halhost::clear_messages();

    gb_set("estop-in", true);
    gb_set("spindle-enable", false);
    cycle();
    ASSERT_EQ(halhost::messages().size(), 1u);
    EXPECT_EQ(halhost::messages()[0].text, estop_message);
    for (const auto &out : shift_outputs) {
        EXPECT_FALSE(gb(out)) << out;
    }
    EXPECT_FALSE(gb("spindle-at-speed"));
    EXPECT_TRUE(gb("stop-spindle"));
    EXPECT_FALSE(gb("estop-out"));

    // Held: no pin is written and no time passes, however long.
    const auto after_edge = snapshot();
    EXPECT_EQ(pins_written_in(1200), std::vector<std::string>{});
    EXPECT_EQ(halhost::messages().size(), 1u);
    restore(after_edge);
    cycle();  // still held; lets the trace take the restored values in

    // Released: the end sequence still owes its 500 ms wait; the disabled spindle's run
    // output goes off at once, and nothing reports it at speed.
    gb_set("estop-in", false);
    const long released_at = cycle_count + 1;
    run(600);
    EXPECT_EQ(changes_since(released_at, {"spindle-at-speed", "spindle-fwd-out", "spindle-rev-out",
                                          "start-gear-shift"}),
              (std::vector<PinChange>{{released_at, "spindle-fwd-out", 0}}));
    // The shafts stand between positions: no gear shown, so the stop request stays.
    EXPECT_TRUE(gb("stop-spindle"));
    EXPECT_EQ(halhost::messages().size(), 1u);

    // A new request with the spindle on: the shafts are taken on from where they stopped
    // and the spindle runs again.
    gb_set("spindle-enable", true);
    EXPECT_EQ(request_and_settle(1000.0), 1);
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[row_of(1000)].value);
    EXPECT_EQ(gbf("spindle-speed-out"), 1000.0);
    EXPECT_FALSE(gb("stop-spindle"));
    EXPECT_TRUE(gb("spindle-at-speed"));
    EXPECT_GE(spindle.speed_rpm(), 1000.0);
    EXPECT_FALSE(gb("estop-out"));
}

// A shift that began with the spindle standing has no end sequence to owe, and its
// request no longer counts as acted upon: with the spindle left enabled, the first cycle
// after the emergency stop starts the shift again, and the one after the shift follows
// the operator.
TEST_F(ExternalEstop, DuringAShiftBegunAtStandstillRunsItAgainAfterwards) {
    stand_in_gear(row_of(100), 100.0);
    gb_set("spindle-speed-in-abs", 630.0);
    cycle();
    ASSERT_TRUE(gb("start-gear-shift"));
    ASSERT_GT(run_until([&] { return gb("input-stage-motor"); }, 5000), 0);

    gb_set("estop-in", true);
    cycle();
    for (const auto &out : shift_outputs) {
        EXPECT_FALSE(gb(out)) << out;
    }
    run(100);
    gb_set("spindle-fwd", false);
    gb_set("spindle-rev", true);
    gb_set("estop-in", false);
    const long released_at = cycle_count + 1;
    cycle();
    EXPECT_TRUE(gb("start-gear-shift"));
    ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 20000), 0);
    const long ended_at = cycle_count;
    cycle();
    EXPECT_EQ(changes_since(released_at, {"spindle-fwd-out", "spindle-rev-out"}),
              (std::vector<PinChange>{{ended_at + 1, "spindle-rev-out", 1}}));
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[row_of(630)].value);
    EXPECT_EQ(gbf("spindle-speed-out"), 630.0);
}

// A shift with the spindle running before it, interrupted by an emergency stop while the
// operator's spindle enable stays TRUE: the end sequence still owes its 500 ms, with the
// stop request of the emergency stop holding the drive, so the run outputs keep their
// values although the operator reverses the spindle (M4) meanwhile. The shift made anew
// then starts the spindle in reverse once it is over.
TEST_F(ExternalEstop, TheEndStepAfterItKeepsTheRunOutputsWhileTheStopRequestHolds) {
    run_in_gear(row_of(100));
    gb_set("spindle-speed-in-abs", 630.0);
    ASSERT_GT(run_until([&] { return gb("input-stage-motor"); }, 5000), 0);
    ASSERT_TRUE(gb("spindle-fwd-out"));
    gb_set("estop-in", true);
    cycle();
    ASSERT_TRUE(gb("stop-spindle"));
    gb_set("spindle-fwd", false);
    gb_set("spindle-rev", true);
    run(10);
    gb_set("estop-in", false);
    const long released_at = cycle_count + 1;
    run(500);  // the end step
    EXPECT_TRUE(gb("stop-spindle"));
    EXPECT_EQ(changes_since(released_at, {"spindle-fwd-out", "spindle-rev-out"}),
              std::vector<PinChange>{});

    ASSERT_GT(run_until([&] { return gb("start-gear-shift"); }, 10), 0);
    ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 20000), 0);
    const long ended_at = cycle_count;
    run(1000);
    EXPECT_EQ(changes_since(released_at, {"spindle-fwd-out", "spindle-rev-out"}),
              (std::vector<PinChange>{{ended_at + 1, "spindle-fwd-out", 0},
                                      {ended_at + 1, "spindle-rev-out", 1}}));
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[row_of(630)].value);
    EXPECT_FALSE(gb("stop-spindle"));
    EXPECT_TRUE(gb("spindle-at-speed"));
}

// An emergency stop in the middle of a shift, released, then the operator's spindle on
// with the same request: whatever gear the shafts were left in, the shift is made again
// and the spindle turns only once the requested gear is engaged.
struct HalfwayCase {
    const char *name;
    int from_row;
    int to_row;
    // The moment of the emergency stop, seen after a cycle of the shift.
    bool (*stop_now)(const plant::GearboxPlant &shafts, bool input_motor_on);
};

class EstopHalfway : public ExternalEstop, public testing::WithParamInterface<HalfwayCase> {};

TEST_P(EstopHalfway, TheSameRequestShiftsAgainAndTheSpindleTurnsOnlyInItsGear) {
    const HalfwayCase &c = GetParam();
    run_in_gear(c.from_row);
    gb_set("spindle-speed-in-abs", rpm_of(c.to_row));
    ASSERT_GT(run_until([&] { return gb("start-gear-shift"); }, 4000), 0);
    ASSERT_GT(run_until([&] { return c.stop_now(shafts, gb("input-stage-motor")); }, 20000), 0);
    ASSERT_TRUE(gb("start-gear-shift"));
    gb_set("estop-in", true);
    gb_set("spindle-enable", false);
    run(100);
    gb_set("estop-in", false);
    run(1000);
    EXPECT_TRUE(spindle.stopped());

    gb_set("spindle-enable", true);
    const std::uint32_t target = vantor_gears[c.to_row].value;
    long turned_in_another_gear = 0;
    const long to_speed = run_until(
        [&] {
            turned_in_another_gear += !spindle.stopped() && shafts.combined_mask() != target;
            return spindle.speed_rpm() >= rpm_of(c.to_row) && gb("spindle-at-speed");
        },
        20000);
    EXPECT_GT(to_speed, 0);
    EXPECT_EQ(turned_in_another_gear, 0);
    EXPECT_EQ(shafts.combined_mask(), target);
    EXPECT_EQ(gbf("spindle-speed-out"), rpm_of(c.to_row));
    EXPECT_FALSE(gb("stop-spindle"));
    EXPECT_EQ(fatal_messages(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shifts, EstopHalfway,
    testing::Values(
        // Still in the old gear: nothing has moved yet.
        HalfwayCase{"BeforeAnyShaftMoved", row_of(100), row_of(630),
                    [](const plant::GearboxPlant &, bool) { return true; }},
        // The input stage has reached its target and the three shafts show another gear:
        // 2500 -> 126 passes through 4000.
        HalfwayCase{"ThroughAThirdGear", row_of(2500), row_of(126),
                    [](const plant::GearboxPlant &shafts, bool input_motor_on) {
                        return !input_motor_on &&
                               shafts.combined_mask() == vantor_gears[row_of(4000)].value;
                    }},
        // A shaft between two positions: no gear shown.
        HalfwayCase{"BetweenPositions", row_of(100), row_of(630),
                    [](const plant::GearboxPlant &shafts, bool input_motor_on) {
                        return input_motor_on && shafts.mask(plant::INPUT_STAGE) == 0;
                    }}),
    [](const auto &info) { return std::string(info.param.name); });

// An emergency stop that leaves one shaft between its sensors (the others where the shift
// had brought them), released, then the operator's spindle on with the request of the gear
// from before the shift: the last decoded speed is still that gear's, but the shafts show
// no gear, so a shift starts from where they stand and ends in that gear, and the spindle
// runs in it. 100 -> 4000 rpm moves every shaft.
class EstopLeavesAShaftBetweenSensors : public ExternalEstop,
                                        public testing::WithParamInterface<plant::Shaft> {};

TEST_P(EstopLeavesAShaftBetweenSensors, ARequestForTheOldGearShiftsBackIntoIt) {
    const plant::Shaft stopped_shaft = GetParam();
    const char *motor = stopped_shaft == plant::INPUT_STAGE ? "input-stage-motor"
                        : stopped_shaft == plant::MIDRANGE  ? "midrange-motor"
                                                            : "reducer-motor";
    run_in_gear(row_of(100));
    gb_set("spindle-speed-in-abs", 4000.0);
    ASSERT_GT(run_until([&] { return gb(motor) && shafts.mask(stopped_shaft) == 0; }, 20000), 0);
    gb_set("estop-in", true);
    gb_set("spindle-enable", false);
    run(100);
    gb_set("estop-in", false);
    run(1000);
    ASSERT_EQ(shafts.mask(stopped_shaft), 0u);
    ASSERT_EQ(gbf("spindle-speed-out"), 100.0);  // the last gear shown

    gb_set("spindle-enable", true);
    gb_set("spindle-speed-in-abs", 100.0);
    const long reenabled_at = cycle_count + 1;
    long turned_out_of_gear = 0;
    const long to_speed = run_until(
        [&] {
            turned_out_of_gear +=
                !spindle.stopped() && shafts.combined_mask() != vantor_gears[row_of(100)].value;
            return spindle.speed_rpm() >= 100.0 && gb("spindle-at-speed");
        },
        20000);
    EXPECT_GT(to_speed, 0);
    EXPECT_EQ(first_change("start-gear-shift", 1, reenabled_at - 1), reenabled_at);
    EXPECT_FALSE(gb("start-gear-shift"));
    EXPECT_EQ(turned_out_of_gear, 0);
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[row_of(100)].value);
    EXPECT_FALSE(gb("stop-spindle"));
    EXPECT_EQ(fatal_messages(), 0);
}

INSTANTIATE_TEST_SUITE_P(Shafts, EstopLeavesAShaftBetweenSensors,
                         testing::Values(plant::INPUT_STAGE, plant::MIDRANGE, plant::BACKGEAR),
                         [](const auto &info) {
                             return info.param == plant::INPUT_STAGE ? std::string("InputStage")
                                    : info.param == plant::MIDRANGE  ? std::string("Midrange")
                                                                     : std::string("Backgear");
                         });

// An emergency stop while the spindle coasts down for a shift, or during the end step
// that gives it time to run up, ends with at-speed off whatever it showed; once the
// spindle is enabled again the gearbox decides the request anew.
struct AtSpeedCase {
    const char *name;
    bool during_end_step;
};

class EstopAtSpeed : public ExternalEstop, public testing::WithParamInterface<AtSpeedCase> {};

TEST_P(EstopAtSpeed, EndsWithAtSpeedOff) {
    run_in_gear(row_of(100));
    gb_set("spindle-speed-in-abs", 630.0);
    if (GetParam().during_end_step) {
        ASSERT_GT(run_until([&] { return gb("start-gear-shift"); }, 4000), 0);
        ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 20000), 0);
        run(250);  // of the 500 ms
        ASSERT_FALSE(gb("stop-spindle"));
    } else {
        run(5);
        ASSERT_TRUE(gb("stop-spindle"));
        ASSERT_FALSE(spindle.stopped());
    }
    gb_set("spindle-at-speed", true);
    gb_set("estop-in", true);
    gb_set("spindle-enable", false);
    cycle();
    EXPECT_FALSE(gb("spindle-at-speed"));
    EXPECT_TRUE(gb("stop-spindle"));
    gb_set("estop-in", false);
    ASSERT_GT(run_until([&] { return spindle.stopped(); }, 5000), 0);
    run(100);
    EXPECT_FALSE(gb("spindle-at-speed"));
    EXPECT_FALSE(gb("spindle-fwd-out"));

    gb_set("spindle-enable", true);
    EXPECT_EQ(request_and_settle(630.0), GetParam().during_end_step ? 0 : 1);
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[row_of(630)].value);
    EXPECT_TRUE(gb("spindle-at-speed"));
    EXPECT_FALSE(gb("stop-spindle"));
}

INSTANTIATE_TEST_SUITE_P(Moments, EstopAtSpeed,
                         testing::Values(AtSpeedCase{"WaitingForStandstill", false},
                                         AtSpeedCase{"DuringTheEndStep", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ExternalEstop, ReactsOncePerRisingEdge) {
    struct Stretch {
        bool estop;
        int cycles;
        int messages_after;
    };
    const Stretch stretches[] = {{true, 50, 1}, {false, 5, 1}, {true, 1, 2},
                                 {false, 1, 2}, {true, 20, 3}, {false, 3, 3}};
    stand_in_gear(row_of(100), 100.0);
    bool estop_before = false;
    for (const Stretch &s : stretches) {
        for (int i = 0; i < s.cycles; ++i) {
            const bool rising = s.estop && !estop_before && i == 0;
            SCOPED_TRACE(testing::Message() << "cycle " << cycle_count + 1);
            gb_set("estop-in", s.estop);
            if (s.estop) {
                // Values the reaction would overwrite.
                gb_set("estop-out", true);
                gb_set("stop-spindle", false);
                gb_set("spindle-at-speed", true);
            }
            cycle();
            if (s.estop) {
                EXPECT_EQ(gb("estop-out"), !rising);
                EXPECT_EQ(gb("stop-spindle"), rising);
                EXPECT_EQ(gb("spindle-at-speed"), !rising);
            }
        }
        estop_before = s.estop;
        EXPECT_EQ(messages_with(estop_message), s.messages_after);
    }
    EXPECT_EQ(halhost::messages().size(), 3u);
}

// New pins start true, so estop-in (which the module leaves as the host made it) is
// already raised when the first cycle runs.
class EstopBeforeSetup : public ExternalEstop {
protected:
    void before_load() override { halhost::set_new_pin_value(true, 0.0); }
};

TEST_F(EstopBeforeSetup, ReactsLikeAnyRisingEdgeAndSetsUpOnceItIsOver) {
    shafts_in_loop = false;
    ASSERT_TRUE(gb("estop-in"));
    gb_set("spindle-at-speed", true);
    gb_set("estop-out", true);
    const std::size_t memory_at_load = halhost::memory_used();

    cycle();
    EXPECT_EQ(messages_with(estop_message), 1);
    EXPECT_FALSE(gb("spindle-at-speed"));
    EXPECT_TRUE(gb("stop-spindle"));
    EXPECT_FALSE(gb("estop-out"));
    for (const auto &out : shift_outputs) {
        EXPECT_FALSE(gb(out)) << out;
    }
    EXPECT_TRUE(changes_of(shift_outputs).empty());
    EXPECT_EQ(halhost::memory_used(), memory_at_load);  // no setup yet

    // The edge was stored: the cycles after it do nothing.
    EXPECT_EQ(pins_written_in(20), std::vector<std::string>{});
    EXPECT_EQ(messages_with(estop_message), 1);

    // Released: setup runs in this cycle and takes the request present as acted upon.
    // The shift outputs back at the values the module gave them, or a motor left on by
    // the pins written above would drive a shaft out of its gear.
    for (const auto &out : shift_outputs) {
        gb_set(out, false);
    }
    shafts_in_loop = true;
    engage(vantor_gears[row_of(100)].value);
    operator_ready(112.0);
    gb_set("spindle-stopped", true);
    cycle();
    EXPECT_GT(halhost::memory_used(), memory_at_load);
    EXPECT_EQ(gbf("spindle-speed-out"), 100.0);
    EXPECT_FALSE(gb("stop-spindle"));  // no shift needed, the spindle stands: done
    EXPECT_EQ(request_and_settle(112.0), 0);
    EXPECT_EQ(request_and_settle(1000.0), 1);
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[row_of(1000)].value);
    EXPECT_EQ(gbf("spindle-speed-out"), 1000.0);
    EXPECT_EQ(messages_with(estop_message), 1);
}

// The emergency stop held at power-up (the latch holds estop-in until the operator
// resets) leaves a stop request that must not lock the spindle: after the reset it is
// dropped, and the spindle runs once the operator switches it on, not before.
class PowerUpEstop : public EstopBeforeSetup, public testing::WithParamInterface<bool> {};

TEST_P(PowerUpEstop, ResetThenSpindleOnRuns) {
    const bool operator_switches_on = GetParam();
    spindle_in_loop = true;
    engage(vantor_gears[row_of(630)].value);
    operator_ready(630.0);
    gb_set("estop-in", true);
    gb_set("spindle-enable", false);
    run(50);
    ASSERT_TRUE(gb("stop-spindle"));

    gb_set("estop-in", false);  // reset
    run(500);
    EXPECT_FALSE(gb("stop-spindle"));
    EXPECT_TRUE(spindle.stopped());
    EXPECT_FALSE(gb("spindle-fwd-out"));

    gb_set("spindle-enable", operator_switches_on);
    run(1000);
    EXPECT_EQ(spindle.speed_rpm() >= 630.0, operator_switches_on);
    EXPECT_EQ(gb("spindle-at-speed"), operator_switches_on);
    EXPECT_EQ(gb("spindle-fwd-out"), operator_switches_on);
    EXPECT_FALSE(gb("stop-spindle"));
    EXPECT_TRUE(changes_of({"start-gear-shift"}).empty());
}

INSTANTIATE_TEST_SUITE_P(Operator, PowerUpEstop, testing::Bool(), [](const auto &info) {
    return info.param ? "SwitchesTheSpindleOn" : "LeavesItOff";
});

}  // namespace
