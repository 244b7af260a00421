// The gear-shift sequencer driven through the module's pins, with the shaft plant in the
// loop: the order and timing of every output of a shift, neutral, center targets, a
// shaft at the wrong end, sensors that never show the target, a spindle that turns, an
// emergency stop in the middle of a shift, and periods of 0 or less.
#include <vantor_common.h>

#include <algorithm>
#include <climits>
#include <string>
#include <tuple>

#include "gearbox_rig.h"

namespace {

using test_support::PinChange;

// Speeds chosen so that no sensor edge falls exactly on a cycle boundary: exact cycle
// numbers then do not hang on rounding. Normal speed moves 0.041 mm per 1 ms cycle, low
// speed 0.007 mm; the shafts start in the middle of a window (ends at 0.5 and 19.5 mm,
// center at 10 mm; windows 1 mm wide).
constexpr plant::GearboxPlantConfig exact_timing_plant{
    .travel_mm = 20.0, .window_mm = 1.0, .speed_mm_per_s = 41.0, .low_speed_mm_per_s = 7.0};

constexpr std::uint32_t GEAR_100_RPM = vantor_gears[1].value;  // input R, mid C, back R
constexpr std::uint32_t GEAR_200_RPM = vantor_gears[4].value;  // input R, mid R, back R
constexpr std::uint32_t GEAR_630_RPM = vantor_gears[9].value;  // input C, mid C, back L

const std::vector<std::string> shift_outputs = {
    "start-gear-shift",  "stop-spindle",   "spindle-at-speed",  "kusapin",
    "twitch-cw",         "twitch-ccw",     "reverse-direction", "motor-lowspeed",
    "input-stage-motor", "midrange-motor", "reducer-motor"};
const std::vector<std::string> shaft_outputs = {
    "reverse-direction", "motor-lowspeed", "input-stage-motor", "midrange-motor", "reducer-motor"};

const std::string running_spindle_message =
    "vantor_gearbox FATAL ERROR: detected running spindle while shifting, triggering "
    "emergency stop!\n";
const std::string left_warning =
    "vantor_gearbox: WARNING: shaft motor at unexpected left position!\n";
const std::string right_warning =
    "vantor_gearbox: WARNING: shaft motor at unexpected right position!\n";
const std::string estop_message = "vantor_gearbox: EMERGENCY STOP condition detected!\n";

class GearShift : public test_support::GearboxRig {
protected:
    void SetUp() override {
        GearboxRig::SetUp();
        shafts = plant::GearboxPlant(exact_timing_plant);
    }

    // The recorded changes of the named pins from the cycle c0 that started the shift,
    // numbered from it, sorted by cycle and then by name (within one cycle the order of
    // the writes is not visible on the pins).
    std::vector<PinChange> trace_since_start(long c0, const std::vector<std::string> &names) {
        auto list = changes_since(c0, names);
        for (auto &change : list) {
            change.cycle -= c0;
        }
        return by_cycle(list);
    }

    static std::vector<PinChange> by_cycle(std::vector<PinChange> list) {
        std::sort(list.begin(), list.end(), [](const PinChange &a, const PinChange &b) {
            return a.cycle != b.cycle ? a.cycle < b.cycle : a.pin < b.pin;
        });
        return list;
    }
};

// From 100 rpm to 630 rpm at 1 ms, the spindle having run and now standing still. Cycle 0
// is the one in which the shift starts; the stop request came one cycle before.
TEST_F(GearShift, From100To630RpmRunsTheWorkedTimeline) {
    engage(GEAR_100_RPM);
    const long c0 = start_shift(100.0, 630.0, true);
    run(3000);

    const std::vector<PinChange> expected = {
        {0, "start-gear-shift", 1},
        {0, "kusapin", 1},
        {1, "twitch-cw", 1},
        // input stage, right to center: 100 ms start wait, direction, 100 ms, low speed,
        // 5 ms, motor; arrives after 1290 cycles of travel (checked every 6 cycles)
        {101, "reverse-direction", 1},
        {102, "twitch-cw", 0},
        {202, "motor-lowspeed", 1},
        {208, "input-stage-motor", 1},
        {603, "twitch-ccw", 1},
        {704, "twitch-ccw", 0},
        {1205, "twitch-cw", 1},
        {1306, "twitch-cw", 0},
        {1498, "input-stage-motor", 0},
        // 100 ms later the direction and low speed are released
        {1599, "motor-lowspeed", 0},
        {1599, "reverse-direction", 0},
        // the midrange waits 100 ms and is at its target (cycle 1700); the backgear,
        // right to left, starts in the next cycle at normal speed
        {1701, "reverse-direction", 1},
        {1802, "reducer-motor", 1},
        {1807, "twitch-ccw", 1},
        {1908, "twitch-ccw", 0},
        {2258, "reducer-motor", 0},
        {2359, "reverse-direction", 0},
        // end sequence: twitch off in the middle of its on-phase, the shift and the
        // spindle released; it is given 500 ms, and at-speed is the control cycle's
        // again, off while the spindle stands (as here)
        {2409, "twitch-cw", 1},
        {2460, "start-gear-shift", 0},
        {2460, "stop-spindle", 0},
        {2460, "kusapin", 0},
        {2460, "twitch-cw", 0},
    };
    EXPECT_EQ(trace_since_start(c0, shift_outputs), by_cycle(expected));

    EXPECT_EQ(shafts.combined_mask(), GEAR_630_RPM);
    EXPECT_EQ(gbf("spindle-speed-out"), 630.0);
    EXPECT_FALSE(gb("estop-out"));
    EXPECT_TRUE(halhost::messages().empty());
}

// Every delay of the sequencers, at periods that divide it and periods that do not, and
// periods as long as or longer than a delay: with n = ceil(delay / period) waiting calls,
// the action comes in the call after them, not one cycle before.
struct DelayCase {
    long period_ns;
    long n_5ms, n_100ms, n_500ms;
};

class DelayBoundaries : public GearShift, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(DelayBoundaries, EachActionComesInTheCycleAfterItsWait) {
    const DelayCase &d = GetParam();
    engage(GEAR_100_RPM);
    shafts_in_loop = false;  // the input stage never arrives: its motor keeps running
    const long c0 = start_shift(100.0, 630.0, true, d.period_ns);
    const long reverse_at = c0 + d.n_100ms + 1;
    const long lowspeed_at = reverse_at + d.n_100ms + 1;
    const long motor_at = lowspeed_at + d.n_5ms + 1;
    const long ccw_at = c0 + 3 + d.n_100ms + d.n_500ms;
    run(ccw_at - c0 + 1, d.period_ns);

    EXPECT_EQ(first_change("twitch-cw", 1, c0), c0 + 1);
    EXPECT_EQ(first_change("reverse-direction", 1, c0), reverse_at);
    EXPECT_EQ(first_change("twitch-cw", 0, c0), c0 + 2 + d.n_100ms);
    EXPECT_EQ(first_change("motor-lowspeed", 1, c0), lowspeed_at);
    EXPECT_EQ(first_change("input-stage-motor", 1, c0), motor_at);
    EXPECT_EQ(first_change("twitch-ccw", 1, c0), ccw_at);

    // The end step after an emergency stop: the spindle ran before the shift, so the
    // sequence waits 500 ms after the emergency stop is over; the interrupted request is
    // then decided anew, and the shift starts again in the next cycle.
    gb_set("estop-in", true);
    cycle(d.period_ns);
    const long estop_cycle = cycle_count;
    gb_set("estop-in", false);
    run(d.n_500ms + 2, d.period_ns);
    EXPECT_EQ(first_change("start-gear-shift", 1, estop_cycle), estop_cycle + 2 + d.n_500ms);
}

INSTANTIATE_TEST_SUITE_P(
    Periods, DelayBoundaries,
    ::testing::Values(DelayCase{1000000, 5, 100, 500}, DelayCase{300000, 17, 334, 1667},
                      DelayCase{700000, 8, 143, 715}, DelayCase{3000000, 2, 34, 167},
                      DelayCase{100000000, 1, 1, 5}, DelayCase{250000000, 1, 1, 2}),
    [](const auto &info) { return std::to_string(info.param.period_ns) + "ns"; });

// Neutral: only the backgear moves, to its center, at low speed; the motor starts 5 ms
// after the low speed is selected.
TEST_F(GearShift, NeutralMovesOnlyTheBackgearToItsCenterAtLowSpeed) {
    engage(GEAR_100_RPM);
    const long c0 = start_shift(100.0, 0.0, false);
    run(3000);

    EXPECT_EQ(first_change("reverse-direction", 1, c0), c0 + 101);
    EXPECT_EQ(first_change("motor-lowspeed", 1, c0), c0 + 202);
    EXPECT_EQ(first_change("reducer-motor", 1, c0), c0 + 208);
    EXPECT_TRUE(changes_of({"input-stage-motor", "midrange-motor"}).empty());
    EXPECT_FALSE(gb("start-gear-shift"));
    EXPECT_EQ(shafts.mask(plant::BACKGEAR), SHAFT_CENTER);
    EXPECT_EQ(shafts.mask(plant::MIDRANGE), SHAFT_CENTER);
    EXPECT_EQ(shafts.mask(plant::INPUT_STAGE), SHAFT_RIGHT);
    EXPECT_EQ(gbf("spindle-speed-out"), 0.0);
}

// A center target from between left and center (no sensor on) is approached in reverse,
// runs into the left end, and is retried forward from there: warning, motor off, then
// after 100 ms each the direction and the low speed are released, and after another
// 100 ms the shaft starts anew in the other direction.
TEST_F(GearShift, WrongEndStopsTheMotorAndRestartsFromThere) {
    engage(GEAR_630_RPM);
    shafts.set_position_mm(plant::INPUT_STAGE, 5.0);
    write_sensors();
    const long c0 = start_shift(0.0, 630.0, false);
    run(2500);

    const std::vector<PinChange> expected = {
        {101, "reverse-direction", 1},
        {202, "motor-lowspeed", 1},
        {208, "input-stage-motor", 1},
        {784, "input-stage-motor", 0},  // left window after 576 cycles of travel
        {885, "reverse-direction", 0},
        {986, "motor-lowspeed", 0},
        // 100 ms later: OFF, forward needs no wait; low speed, 5 ms, motor
        {1088, "motor-lowspeed", 1},
        {1094, "input-stage-motor", 1},
        {2318, "input-stage-motor", 0},  // center after 1224 cycles of travel
        {2318, "motor-lowspeed", 0},
    };
    EXPECT_EQ(trace_since_start(c0, shaft_outputs), by_cycle(expected));
    EXPECT_EQ(messages_with(left_warning), 1);
    EXPECT_EQ(halhost::messages().size(), 1u);
    EXPECT_FALSE(gb("estop-out"));
    EXPECT_EQ(shafts.combined_mask(), GEAR_630_RPM);
    EXPECT_FALSE(gb("start-gear-shift"));
}

// Forward toward a center target and arriving at the right end (a center sensor that
// never comes on): the right warning, and the restart goes back in reverse.
TEST_F(GearShift, RightEndWhileMovingForwardGivesTheRightWarning) {
    engage(GEAR_630_RPM);
    shafts_in_loop = false;
    gb_set("input-center", false);
    gb_set("input-left", true);
    const long c0 = start_shift(0.0, 630.0, false);
    run(300);  // forward: low speed at c0 + 102, motor at c0 + 108
    ASSERT_TRUE(gb("input-stage-motor"));
    ASSERT_FALSE(gb("reverse-direction"));
    gb_set("input-left", false);
    gb_set("input-right", true);
    run(1000);

    // Looked at every 6 cycles from the motor start; the first look after the change
    // breaks off, then low speed is released 100 ms later and reverse 100 ms after that.
    const long broken_off = c0 + 108 + 6 * 33;
    EXPECT_EQ(messages_with(right_warning), 1);
    EXPECT_EQ(first_change("input-stage-motor", 0, c0), broken_off);
    EXPECT_EQ(first_change("motor-lowspeed", 0, c0), broken_off + 101);
    EXPECT_EQ(first_change("reverse-direction", 1, c0), broken_off + 202);
}

// A shaft stopped by an emergency stop in the middle of its move: the input stage, on
// its way from the right to its center, stands between the windows when the next shift
// gives it the left target. It is decided anew from there: the direction (left) first,
// then the motor, with no run into the right end and no warning.
TEST_F(GearShift, AMoveBrokenOffByAnEmergencyStopIsDecidedAnew) {
    engage(GEAR_100_RPM);
    start_shift(100.0, 630.0, false);
    ASSERT_GT(run_until([&] { return gb("input-stage-motor"); }, 1000), 0);
    run(100);  // out of the right window, short of the center
    ASSERT_EQ(shafts.mask(plant::INPUT_STAGE), 0);
    gb_set("estop-in", true);
    gb_set("spindle-enable", false);
    cycle();
    gb_set("estop-in", false);
    cycle();
    ASSERT_FALSE(gb("start-gear-shift"));

    gb_set("spindle-speed-in-abs", 126.0);  // input stage left
    gb_set("spindle-enable", true);
    const long c1 = cycle_count + 1;
    ASSERT_GT(run_until([&] { return gb("start-gear-shift"); }, 10), 0);
    ASSERT_GT(run_until([&] { return !gb("start-gear-shift"); }, 5000), 0);

    EXPECT_EQ(messages_with(right_warning), 0);
    const long motor_on = first_change("input-stage-motor", 1, c1);
    ASSERT_GT(motor_on, c1);
    EXPECT_EQ(first_change("reverse-direction", 1, c1), motor_on - 101);
    EXPECT_EQ(first_change("input-stage-motor", 0, motor_on),
              first_change("input-stage-motor", 0, c1));  // one run, no break
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[2].value);
}

// Sensors that show two positions or none never equal a target: the motor keeps
// running, with no warning and no time limit.
class NeverTarget : public GearShift, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(NeverTarget, MotorKeepsRunning) {
    const std::uint8_t mask = GetParam();
    engage(GEAR_630_RPM);
    shafts_in_loop = false;
    gb_set("input-left", (mask & SHAFT_LEFT) != 0);
    gb_set("input-right", (mask & SHAFT_RIGHT) != 0);
    gb_set("input-center", (mask & SHAFT_CENTER) != 0);
    const long c0 = start_shift(0.0, 630.0, false);
    run(10000);

    const long on = first_change("input-stage-motor", 1, c0);
    ASSERT_GT(on, 0);
    EXPECT_EQ(first_change("input-stage-motor", 0, on), -1);
    EXPECT_TRUE(gb("input-stage-motor"));
    EXPECT_TRUE(gb("start-gear-shift"));
    EXPECT_FALSE(gb("estop-out"));
    EXPECT_TRUE(halhost::messages().empty());
}

INSTANTIATE_TEST_SUITE_P(SensorMasks, NeverTarget,
                         ::testing::Values(std::uint8_t{0}, std::uint8_t{3}, std::uint8_t{5},
                                           std::uint8_t{6}, std::uint8_t{7}),
                         [](const auto &info) { return "mask" + std::to_string(info.param); });

// A spindle that starts to turn while a shaft state function is installed: the fatal
// message and the emergency-stop request in every cycle, the shaft does not go on, the
// twitch does; the external emergency stop then switches everything off.
TEST_F(GearShift, SpindleTurningMidShiftRaisesEstopEveryCycleUntilTheEstop) {
    engage(GEAR_100_RPM);
    const long c0 = start_shift(100.0, 630.0, false);
    run(49);
    gb_set("spindle-stopped", false);
    run(200);  // cycles c0 + 50 to c0 + 249

    EXPECT_EQ(messages_with(running_spindle_message), 200);
    EXPECT_EQ(first_change("estop-out", 1, c0), c0 + 50);
    EXPECT_TRUE(changes_since(c0, shaft_outputs).empty());  // no direction at c0 + 101
    EXPECT_EQ(first_change("twitch-cw", 0, c0), c0 + 102);  // the twitch goes on

    gb_set("estop-in", true);
    run(100);
    EXPECT_EQ(messages_with(running_spindle_message), 200);
    EXPECT_EQ(messages_with(estop_message), 1);
    EXPECT_FALSE(gb("kusapin"));
    EXPECT_FALSE(gb("start-gear-shift"));
    EXPECT_TRUE(gb("stop-spindle"));
}

// An emergency stop while a shaft moves toward a center target (its motor, reverse and
// low speed on) in the counter-clockwise on-phase of the twitch: every motor, direction,
// low speed and twitch off at once; then nothing at all while it lasts. Afterwards nothing
// reports the spindle at speed and, with the spindle disabled (as in every emergency stop
// of the machine controller), the shift does not resume. Each shaft in turn is the one
// that moves, with the spindle running or standing before the shift.
struct MovingShaft {
    const char *name;
    std::uint32_t from_mask;
    double from_rpm;
    double to_rpm;
    int shaft;
    const char *motor;
};

const MovingShaft moving_shafts[] = {
    // right to center; the backgear would move later
    {"InputStage", GEAR_100_RPM, 100.0, 630.0, plant::INPUT_STAGE, "input-stage-motor"},
    // the input stage at its target already: the midrange alone, right to center
    {"Midrange", GEAR_200_RPM, 200.0, 100.0, plant::MIDRANGE, "midrange-motor"},
    // neutral: the backgear alone, right to center
    {"Backgear", GEAR_100_RPM, 100.0, 0.0, plant::BACKGEAR, "reducer-motor"},
};

class EstopMidShift : public GearShift,
                      public ::testing::WithParamInterface<std::tuple<MovingShaft, bool>> {};

TEST_P(EstopMidShift, SwitchesEverythingOffAndEndsTheShift) {
    const auto &[moving, spindle_was_running] = GetParam();
    engage(moving.from_mask);
    const long c0 = start_shift(moving.from_rpm, moving.to_rpm, spindle_was_running);
    run(649);  // c0 + 650 is in the counter-clockwise on-phase, the shaft moving
    ASSERT_TRUE(gb(moving.motor) && gb("reverse-direction") && gb("motor-lowspeed"));
    ASSERT_TRUE(gb("twitch-ccw"));
    const double position = shafts.position_mm(moving.shaft);

    gb_set("estop-in", true);
    gb_set("spindle-enable", false);
    cycle();
    const long e = cycle_count;
    ASSERT_EQ(e, c0 + 650);
    for (const char *name : {moving.motor, "reverse-direction", "motor-lowspeed", "twitch-ccw",
                             "kusapin", "start-gear-shift"}) {
        EXPECT_EQ(first_change(name, 0, e - 1), e) << name;
    }
    for (const auto &name : shift_outputs) {
        if (name != "stop-spindle") {
            EXPECT_FALSE(gb(name)) << name;
        }
    }
    EXPECT_TRUE(gb("stop-spindle"));
    EXPECT_EQ(messages_with(estop_message), 1);

    run(1000);
    EXPECT_TRUE(changes_since(e + 1, shift_outputs).empty());
    EXPECT_EQ(shafts.position_mm(moving.shaft), position);

    gb_set("estop-in", false);
    run(600);
    EXPECT_EQ(first_change("spindle-at-speed", 1, e), -1);
    EXPECT_EQ(first_change(moving.motor, 1, e), -1);  // the shift does not resume
    EXPECT_FALSE(gb("start-gear-shift"));
    EXPECT_EQ(messages_with(estop_message), 1);

    // The spindle back on: the interrupted request is shifted anew, and the shaft's move
    // is decided again from where it stands (toward the left, to its center), not run
    // on in the direction the emergency stop released into the right end.
    gb_set("spindle-enable", true);
    gb_set("spindle-stopped", true);
    const long r = cycle_count;
    run(3000);
    const long motor_on = first_change(moving.motor, 1, r);
    ASSERT_GT(motor_on, 0);
    const long reverse_on = first_change("reverse-direction", 1, r);
    EXPECT_GT(reverse_on, 0);
    EXPECT_LT(reverse_on, motor_on);
    EXPECT_EQ(messages_with("vantor_gearbox: WARNING: shaft motor at unexpected right position!\n"),
              0);
    EXPECT_EQ(shafts.mask(moving.shaft), SHAFT_CENTER);
    EXPECT_FALSE(gb("start-gear-shift"));
}

INSTANTIATE_TEST_SUITE_P(Shafts, EstopMidShift,
                         ::testing::Combine(::testing::ValuesIn(moving_shafts), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_running" : "_standing");
                         });

// An emergency stop in the very first cycle, before anything is bound: the message and
// the cycle's own three writes, and no shift or twitch output touched.
TEST_F(GearShift, EstopBeforeSetupTouchesOnlyTheCyclesOwnPins) {
    gb_set("spindle-at-speed", true);
    gb_set("estop-out", true);
    gb_set("estop-in", true);
    cycle();

    EXPECT_EQ(messages_with(estop_message), 1);
    EXPECT_FALSE(gb("spindle-at-speed"));
    EXPECT_TRUE(gb("stop-spindle"));
    EXPECT_FALSE(gb("estop-out"));
    for (const auto &name : shift_outputs) {
        if (name != "stop-spindle" && name != "spindle-at-speed") {
            EXPECT_FALSE(gb(name)) << name;
        }
    }
}

// With a period of 0 or less no delay is ever waited out: each state function acts in
// every cycle, while the twitch's on-phase never shortens (a negative period lengthens it,
// up to the limit of the count). The plant still moves 1 ms per cycle.
class PeriodZeroOrLess : public GearShift, public ::testing::WithParamInterface<long> {};

TEST_P(PeriodZeroOrLess, EveryStepActsInEveryCycle) {
    const long period = GetParam();
    plant_period_ns = 1000000;
    engage(GEAR_100_RPM);
    const long c0 = start_shift(100.0, 630.0, true, period);
    run(2000, period);

    const std::vector<PinChange> expected = {
        {0, "start-gear-shift", 1},
        {0, "kusapin", 1},
        {1, "twitch-cw", 1},
        {1, "reverse-direction", 1},
        {2, "motor-lowspeed", 1},
        {3, "input-stage-motor", 1},
        {1289, "input-stage-motor", 0},  // 1286 cycles of travel at low speed
        {1290, "reverse-direction", 0},
        {1290, "motor-lowspeed", 0},
        {1292, "reverse-direction", 1},  // midrange at target in 1291
        {1293, "reducer-motor", 1},
        {1745, "reducer-motor", 0},  // 452 cycles of travel at normal speed
        {1746, "reverse-direction", 0},
        {1747, "start-gear-shift", 0},
        {1747, "stop-spindle", 0},
        {1747, "kusapin", 0},
        {1747, "twitch-cw", 0},
    };
    EXPECT_EQ(trace_since_start(c0, shift_outputs), by_cycle(expected));
    EXPECT_EQ(shafts.combined_mask(), GEAR_630_RPM);
    EXPECT_TRUE(halhost::messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Periods, PeriodZeroOrLess, ::testing::Values(0L, -1000000L, LONG_MIN),
                         [](const auto &info) {
                             return info.param == 0          ? std::string("zero")
                                    : info.param == LONG_MIN ? std::string("most_negative")
                                                             : std::string("minus_1ms");
                         });

}  // namespace
