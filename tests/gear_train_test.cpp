// The simulated gearbox's own gear train held against the controller's gear table, row by
// row: a row whose mask or speed is wrong, or a stage ratio of the plant that is, fails
// here, since neither is derived from the other. Then what the plant does where the table
// has no row: neutral, a shaft between its positions, teeth that stand on each other.
#include <gearbox_plant.h>
#include <gtest/gtest.h>
#include <spindle_plant.h>
#include <vantor_common.h>

#include <cmath>
#include <cstdint>

namespace {

// A real gearbox's speeds deviate from the rounded series its plate shows; the steps
// between neighbouring rows are 25 % and more.
constexpr double SPEED_TOLERANCE = 0.02;
// The controller asks for the slow range below this request, the fast one from it on.
constexpr double SLOW_RANGE_BELOW_RPM = 99.0;

double spindle_rpm(const plant::GearboxPlant &shafts, bool slow_range) {
    const plant::SpindlePlantConfig drive;
    return shafts.gear_ratio() * (slow_range ? drive.motor_slow_rpm : drive.motor_fast_rpm);
}

// Each row's shaft positions, put in place by its mask, turn the spindle at the row's
// speed in the range the controller selects for it; and the plant's own lookup by rated
// speed (place-gear) finds the same positions.
TEST(GearTrain, EachRowOfTheTableTurnsTheSpindleAtItsSpeed) {
    for (int row = 1; row < GEAR_COUNT; ++row) {
        const pair_t &gear = vantor_gears[row];
        SCOPED_TRACE(testing::Message() << "row " << row << ", " << gear.key << " rpm");
        plant::GearboxPlant shafts;
        shafts.place_gear(gear.value);
        ASSERT_EQ(shafts.combined_mask(), gear.value);
        const bool slow = gear.key < SLOW_RANGE_BELOW_RPM;
        EXPECT_NEAR(spindle_rpm(shafts, slow), gear.key, SPEED_TOLERANCE * gear.key);

        plant::GearboxPlant placed;  // starts with every shaft centered
        ASSERT_TRUE(placed.place_rated_gear(gear.key));
        EXPECT_EQ(placed.combined_mask(), gear.value);
    }
}

// The slow range serves requests below 99 rpm, which the controller meets with its lowest
// gear: the spindle must then turn below that request's range and fast enough for the
// standstill sensor to see it turn, or at-speed never comes.
TEST(GearTrain, TheSlowRangeOfTheLowestGearTurnsBelowTheFastRangeAndAboveStandstill) {
    plant::GearboxPlant shafts;
    shafts.place_gear(vantor_gears[1].value);
    const double rpm = spindle_rpm(shafts, true);
    EXPECT_LT(rpm, SLOW_RANGE_BELOW_RPM);
    EXPECT_GT(rpm, plant::SpindlePlantConfig{}.stopped_below_rpm);
}

// Of the 2 x 3 x 3 combinations of the backgear's two gears and the other shafts'
// positions, 17 are rows; the one left over meshes at a speed below every row's.
TEST(GearTrain, TheOneCombinationWithoutARowIsBelowTheTable) {
    int without_row = 0;
    for (const std::uint32_t back : {1u, 2u}) {
        for (const std::uint32_t mid : {1u, 2u, 4u}) {
            for (const std::uint32_t input : {1u, 2u, 4u}) {
                const std::uint32_t mask = input << 6 | mid << 3 | back;
                plant::GearboxPlant shafts;
                shafts.place_gear(mask);
                ASSERT_GT(shafts.gear_ratio(), 0.0) << mask;
                bool is_row = false;
                for (const pair_t &gear : vantor_gears) {
                    is_row = is_row || gear.value == mask;
                }
                if (!is_row) {
                    ++without_row;
                    EXPECT_EQ(mask, 4u << 6 | 4u << 3 | 2u);  // input stage, midrange center
                    EXPECT_LT(spindle_rpm(shafts, false),
                              (1.0 - SPEED_TOLERANCE) * vantor_gears[1].key);
                }
            }
        }
    }
    EXPECT_EQ(without_row, 1);
}

// No gear drives the spindle in neutral (the backgear centered, wherever the others
// stand), with a shaft between its sensor windows, or standing tooth on tooth; the gear
// follows the shafts themselves, not sensors that stick.
TEST(GearTrain, NoGearMeshesInNeutralBetweenPositionsOrToothOnTooth) {
    for (const std::uint32_t mid : {1u, 2u, 4u}) {
        for (const std::uint32_t input : {1u, 2u, 4u}) {
            plant::GearboxPlant shafts;
            shafts.place_gear(input << 6 | mid << 3 | 4u);
            EXPECT_EQ(shafts.gear_ratio(), 0.0) << (input << 6 | mid << 3);
        }
    }

    plant::GearboxPlant shafts;
    shafts.place_gear(vantor_gears[9].value);  // 630 rpm
    const double in_gear = shafts.gear_ratio();
    ASSERT_GT(in_gear, 0.0);
    shafts.set_position_mm(plant::MIDRANGE, 5.0);  // between left and center
    EXPECT_EQ(shafts.gear_ratio(), 0.0);
    shafts.place_at(plant::MIDRANGE, plant::CENTER);
    EXPECT_EQ(shafts.gear_ratio(), in_gear);

    // Stuck sensors still show 630 while the input stage leaves its position.
    shafts.set_sensors_stuck(plant::INPUT_STAGE, true);
    shafts.set_position_mm(plant::INPUT_STAGE, 13.0);
    EXPECT_EQ(shafts.combined_mask(), vantor_gears[9].value);
    EXPECT_EQ(shafts.gear_ratio(), 0.0);

    plant::GearboxPlantConfig config;
    config.tooth_block = true;
    plant::GearboxPlant blocked(config);
    blocked.place_gear(vantor_gears[9].value);
    blocked.place_at(plant::INPUT_STAGE, plant::RIGHT);  // 800 rpm
    const plant::ShaftInputs toward_center[plant::SHAFT_COUNT] = {
        {false, false, false}, {false, false, false}, {true, true, true}};
    for (int i = 0; i < 2000; ++i) {
        blocked.step(1000000, toward_center, 0.0);
    }
    ASSERT_TRUE(blocked.blocked(plant::INPUT_STAGE));
    EXPECT_EQ(blocked.gear_ratio(), 0.0);
}

// place-gear takes only a gear's rated speed (or 0, neutral): anything else moves nothing.
TEST(GearTrain, APlaceRequestThatIsNoGearsSpeedMovesNothing) {
    for (const double rpm : {-1.0, 50.0, 112.0, 4200.0, 1e300, std::nan("")}) {
        plant::GearboxPlant shafts;
        shafts.place_gear(vantor_gears[9].value);
        EXPECT_FALSE(shafts.place_rated_gear(rpm)) << rpm;
        EXPECT_EQ(shafts.combined_mask(), vantor_gears[9].value) << rpm;
    }
    plant::GearboxPlant shafts;
    shafts.place_gear(vantor_gears[9].value);
    EXPECT_TRUE(shafts.place_rated_gear(0.0));  // neutral moves only the backgear
    EXPECT_EQ(shafts.combined_mask(), (vantor_gears[9].value & ~7u) | 4u);
}

}  // namespace
