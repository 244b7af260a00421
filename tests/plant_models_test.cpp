// The plant models' fault behaviour and timing, on both sides of each threshold: teeth
// that meet until the spindle has turned far enough, sensors that stick, and the
// lubrication pressure that follows the pump after its rise and fall times.
#include <gearbox_plant.h>
#include <gtest/gtest.h>
#include <lube_plant.h>
#include <spindle_plant.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "host_fixture.h"

namespace {

constexpr std::int64_t ms = 1000000;

// The input stage from its right window toward the center, at low speed.
void move_input_toward_center(plant::GearboxPlant &shafts, int periods, double travel_deg) {
    const plant::ShaftInputs inputs[plant::SHAFT_COUNT] = {
        {false, false, false}, {false, false, false}, {true, true, true}};
    for (int i = 0; i < periods; ++i) {
        shafts.step(ms, inputs, travel_deg);
    }
}

TEST(GearboxPlant, ToothOnToothHoldsAShaftOutsideTheWindowUntilTheSpindleTurns) {
    plant::GearboxPlantConfig config;
    config.tooth_block = true;
    config.tooth_clear_deg = 3.0;
    plant::GearboxPlant shafts(config);
    shafts.place_at(plant::INPUT_STAGE, plant::RIGHT);

    move_input_toward_center(shafts, 2000, 10.0);  // long enough to pass the window twice
    EXPECT_TRUE(shafts.blocked(plant::INPUT_STAGE));
    EXPECT_FALSE(shafts.sensor(plant::INPUT_STAGE, plant::CENTER));
    const double held_at = shafts.position_mm(plant::INPUT_STAGE);
    EXPECT_GT(held_at, config.travel_mm / 2 + config.window_mm / 2);

    move_input_toward_center(shafts, 50, 12.999);  // just short of the turn it needs
    EXPECT_TRUE(shafts.blocked(plant::INPUT_STAGE));
    EXPECT_EQ(shafts.position_mm(plant::INPUT_STAGE), held_at);

    move_input_toward_center(shafts, 1, 13.0);
    EXPECT_FALSE(shafts.blocked(plant::INPUT_STAGE));
    move_input_toward_center(shafts, 20, 13.0);
    EXPECT_TRUE(shafts.sensor(plant::INPUT_STAGE, plant::CENTER));
}

TEST(GearboxPlant, WithoutToothBlockTheSameMoveReachesTheCenterAtOnce) {
    plant::GearboxPlant shafts;
    shafts.place_at(plant::INPUT_STAGE, plant::RIGHT);
    int periods = 0;
    while (!shafts.sensor(plant::INPUT_STAGE, plant::CENTER) && periods < 2000) {
        move_input_toward_center(shafts, 1, 0.0);
        ++periods;
    }
    // 9 mm from the right window's center to the center window's edge, at 10 mm/s.
    EXPECT_EQ(periods, 900);
    EXPECT_FALSE(shafts.blocked(plant::INPUT_STAGE));
}

TEST(GearboxPlant, StuckSensorsHoldWhatTheyShowedWhileTheShaftMoves) {
    plant::GearboxPlant shafts;
    shafts.place_at(plant::INPUT_STAGE, plant::RIGHT);
    shafts.set_sensors_stuck(plant::INPUT_STAGE, true);
    move_input_toward_center(shafts, 3000, 0.0);
    EXPECT_LT(shafts.position_mm(plant::INPUT_STAGE), 1.0);  // at the left end by now
    EXPECT_EQ(shafts.mask(plant::INPUT_STAGE), 2);           // still reads right
    shafts.set_sensors_stuck(plant::INPUT_STAGE, false);
    EXPECT_EQ(shafts.mask(plant::INPUT_STAGE), 1);  // left, as it really stands
    EXPECT_EQ(shafts.mask(plant::BACKGEAR), 4);     // other shafts untouched
}

// The sensors are worked out when a shaft moves; a shaft set or placed from outside
// must show them as well, edges included (travel 20 mm, windows 1 mm).
TEST(GearboxPlant, SensorsFollowAPositionSetFromOutside) {
    plant::GearboxPlant shafts;
    const struct {
        double mm;
        std::uint8_t mask;
    } cases[] = {{-3.0, 1}, {0.0, 1},  {1.0, 1},  {1.01, 0}, {9.5, 4},
                 {10.5, 4}, {10.6, 0}, {19.0, 2}, {20.0, 2}, {25.0, 2}};
    for (const auto &c : cases) {
        shafts.set_position_mm(plant::MIDRANGE, c.mm);
        EXPECT_EQ(shafts.mask(plant::MIDRANGE), c.mask) << c.mm << " mm";
    }
    shafts.place_at(plant::MIDRANGE, plant::LEFT);
    EXPECT_EQ(shafts.mask(plant::MIDRANGE), 1);
    shafts.place_gear(2u << 3);  // the midrange shaft at its right window
    EXPECT_EQ(shafts.mask(plant::MIDRANGE), 2);
    EXPECT_EQ(shafts.mask(plant::BACKGEAR), 4);  // where it started
}

TEST(GearboxPlant, SpeedsThatAreNotNumbersStopTheShaft) {
    plant::GearboxPlant shafts;
    shafts.set_speeds(std::nan(""), -5.0);
    const double before = shafts.position_mm(plant::INPUT_STAGE);
    move_input_toward_center(shafts, 100, 0.0);
    EXPECT_EQ(shafts.position_mm(plant::INPUT_STAGE), before);
}

TEST(LubePlant, PressureFollowsThePumpAfterRiseAndFallTimes) {
    plant::LubePlant lube;
    lube.set_times(3 * ms, 2 * ms);
    lube.step(ms, true);
    lube.step(ms, true);
    EXPECT_FALSE(lube.pressure_reached());
    lube.step(ms, true);
    EXPECT_TRUE(lube.pressure_reached());
    lube.step(ms, false);
    EXPECT_TRUE(lube.pressure_reached());
    lube.step(ms, false);
    EXPECT_FALSE(lube.pressure_reached());
    // A break in pumping starts the rise again.
    lube.step(2 * ms, true);
    lube.step(ms, false);
    lube.step(2 * ms, true);
    EXPECT_FALSE(lube.pressure_reached());
}

// A twitch turns the spindle the way its output names: clockwise forward (positive speed,
// the angle growing), counter-clockwise backward; the travel grows either way. The same
// through the HAL module's pins, which hand the two twitch inputs to the model.
struct TwitchCase {
    const char *name;
    bool cw;
    bool ccw;
    double speed_rpm;  // 10 rpm = 60 degrees per second
    double angle_deg;  // after 100 ms
};

const TwitchCase twitch_cases[] = {{"Clockwise", true, false, 10.0, 6.0},
                                   {"CounterClockwise", false, true, -10.0, 354.0}};

class SpindleTwitch : public testing::TestWithParam<TwitchCase> {};

TEST_P(SpindleTwitch, TurnsTheWayTheTwitchNames) {
    const TwitchCase &c = GetParam();
    plant::SpindlePlant spindle;
    for (int i = 0; i < 100; ++i) {
        spindle.step(ms, false, 0.0, c.cw, c.ccw);
    }
    EXPECT_DOUBLE_EQ(spindle.speed_rpm(), c.speed_rpm);
    EXPECT_NEAR(spindle.angle_deg(), c.angle_deg, 1e-9);
    EXPECT_NEAR(spindle.travel_deg(), 6.0, 1e-9);
    EXPECT_TRUE(spindle.stopped());  // a twitch is not a running spindle
}

class SpindleModuleTwitch : public test_support::HostFixture,
                            public testing::WithParamInterface<TwitchCase> {};

TEST_P(SpindleModuleTwitch, TurnsTheWayTheTwitchInputNames) {
    const TwitchCase &c = GetParam();
    ASSERT_EQ(load("plant_spindle"), 0) << load_error;
    const halhost::Funct cycle = halhost::find_funct("plant-spindle");
    ASSERT_TRUE(cycle);
    set("plant-spindle.twitch-cw", c.cw);
    set("plant-spindle.twitch-ccw", c.ccw);
    for (int i = 0; i < 100; ++i) {
        cycle.call(ms);
    }
    EXPECT_DOUBLE_EQ(flt("plant-spindle.speed"), c.speed_rpm);
    EXPECT_NEAR(flt("plant-spindle.angle"), c.angle_deg, 1e-9);
    EXPECT_NEAR(flt("plant-spindle.travel"), 6.0, 1e-9);
    EXPECT_TRUE(bit("plant-spindle.stopped"));
}

// The drive's speed-reached relay, through the module's pins: on only while the drive runs
// a range with a gear in mesh and the spindle turns the driven way within the band of the
// speed they give; off while it runs up, after a reversal until it turns the new way, with
// the drive off, and when the range or the gear changes under it.
class SpindleModule : public test_support::HostFixture {};

TEST_F(SpindleModule, ReportsSpeedReachedOnlyWhenTheDriveHasGotThere) {
    ASSERT_EQ(load("plant_spindle"), 0) << load_error;
    const halhost::Funct cycle = halhost::find_funct("plant-spindle");
    ASSERT_TRUE(cycle);
    const auto run_ms = [&](int n) {
        for (int i = 0; i < n; ++i) {
            cycle.call(ms);
        }
    };
    set("plant-spindle.gear-ratio", 1000.0 / 2800.0);  // 1000 rpm at the motor's fast speed
    set("plant-spindle.forward", true);
    run_ms(100);
    EXPECT_EQ(flt("plant-spindle.speed"), 0.0);  // no range selected: the drive is off
    set("plant-spindle.fast", true);
    run_ms(488);  // 2000 rpm/s: 976 rpm, 2.4 % short
    EXPECT_FALSE(bit("plant-spindle.at-speed"));
    run_ms(3);  // 982 rpm: within 2 %
    EXPECT_TRUE(bit("plant-spindle.at-speed"));
    run_ms(100);
    EXPECT_TRUE(bit("plant-spindle.at-speed"));
    EXPECT_NEAR(flt("plant-spindle.speed"), 1000.0, 1e-9);

    set("plant-spindle.forward", false);
    set("plant-spindle.reverse", true);
    run_ms(1);
    EXPECT_FALSE(bit("plant-spindle.at-speed"));  // still forward at 998 rpm
    run_ms(978);                                  // through zero to -958 rpm
    EXPECT_LT(flt("plant-spindle.speed"), 0.0);
    EXPECT_FALSE(bit("plant-spindle.at-speed"));
    run_ms(100);
    EXPECT_TRUE(bit("plant-spindle.at-speed"));

    set("plant-spindle.stop", true);  // the drive is off: the relay opens at once
    run_ms(1);
    EXPECT_FALSE(bit("plant-spindle.at-speed"));
    set("plant-spindle.stop", false);
    set("plant-spindle.at-speed-band", -1.0);  // counts as 0: only the exact speed
    run_ms(100);
    EXPECT_TRUE(bit("plant-spindle.at-speed"));
    set("plant-spindle.fast", false);
    set("plant-spindle.slow", true);  // the motor's half speed: 500 rpm
    run_ms(1);
    EXPECT_FALSE(bit("plant-spindle.at-speed"));
    run_ms(300);
    EXPECT_TRUE(bit("plant-spindle.at-speed"));
    EXPECT_NEAR(flt("plant-spindle.speed"), -500.0, 1e-9);
}

// The drive turns the spindle only through a gear: with none in mesh (neutral, a shaft
// between its positions), with both ranges or neither, the spindle coasts from its speed
// at the coast rate, the drive's relay open, whatever the run inputs say.
TEST_F(SpindleModule, WithoutAGearOrARangeTheSpindleCoasts) {
    ASSERT_EQ(load("plant_spindle"), 0) << load_error;
    const halhost::Funct cycle = halhost::find_funct("plant-spindle");
    ASSERT_TRUE(cycle);
    const struct {
        const char *what;
        double ratio;
        bool fast;
        bool slow;
    } cases[] = {{"no gear in mesh", 0.0, true, false},
                 {"a ratio that is not a number", std::nan(""), true, false},
                 {"a negative ratio", -0.5, true, false},
                 {"both ranges", 0.5, true, true},
                 {"no range", 0.5, false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set("plant-spindle.forward", true);
        set("plant-spindle.gear-ratio", 0.5);
        set("plant-spindle.fast", true);
        set("plant-spindle.slow", false);
        for (int i = 0; i < 1000; ++i) {
            cycle.call(ms);
        }
        ASSERT_TRUE(bit("plant-spindle.at-speed"));
        ASSERT_NEAR(flt("plant-spindle.speed"), 1400.0, 1e-9);
        set("plant-spindle.gear-ratio", c.ratio);
        set("plant-spindle.fast", c.fast);
        set("plant-spindle.slow", c.slow);
        for (int i = 0; i < 100; ++i) {
            cycle.call(ms);
        }
        EXPECT_NEAR(flt("plant-spindle.speed"), 1250.0, 1e-6);  // 1500 rpm/s for 100 ms
        EXPECT_FALSE(bit("plant-spindle.at-speed"));
    }
}

const auto twitch_name = [](const auto &info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Directions, SpindleTwitch, testing::ValuesIn(twitch_cases), twitch_name);
INSTANTIATE_TEST_SUITE_P(Directions, SpindleModuleTwitch, testing::ValuesIn(twitch_cases),
                         twitch_name);

}  // namespace
