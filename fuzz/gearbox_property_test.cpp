// The fuzz target's invariants over long seeded runs, and with a healthy plant in the
// loop: every requested speed ends with its gear engaged and reported.
#include <gtest/gtest.h>
#include <vantor_common.h>
#include <vantor_gears.h>

#include <cmath>
#include <limits>
#include <random>

#include "gearbox_harness.h"

namespace {

using namespace fuzzing;

// 800 000 cycles of arbitrary input and about 400 000 with the healthy plant: well under
// a second, under the sanitizers too.
constexpr long cycles_per_seed = 100000;
constexpr int seed_count = 8;

class SeededBytes : public ByteSource {
public:
    explicit SeededBytes(std::uint64_t seed) : engine_(seed) {}
    std::uint8_t next() override { return static_cast<std::uint8_t>(engine_() >> 56); }
    bool exhausted() const override { return false; }

private:
    std::mt19937_64 engine_;
};

TEST(GearboxProperties, InvariantsHoldOverSeededRandomCycles) {
    GearboxHarness harness;
    for (int seed = 1; seed <= seed_count; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::string error;
        ASSERT_TRUE(harness.start(&error)) << error;
        SeededBytes source(seed);
        while (harness.cycles_run() < cycles_per_seed) {
            const std::string violation = harness.step(source);
            ASSERT_EQ(violation, "") << "in cycle " << harness.cycles_run();
        }
    }
}

// The row a request selects: 0 or less (and NaN) neutral, otherwise the gear whose
// half-way boundaries enclose the request rounded to a whole rpm in single precision.
int expected_row(double request) {
    const float rpm = static_cast<float>(request);
    if (!(rpm > 0.0f)) {
        return 0;
    }
    if (rpm >= 4000.0f) {
        return GEAR_COUNT - 1;
    }
    const float whole = std::round(rpm);
    int row = 1;
    for (int i = 2; i < GEAR_COUNT; ++i) {
        if (whole >= static_cast<float>((vantor_gears[i - 1].key + vantor_gears[i].key) / 2)) {
            row = i;
        }
    }
    return row;
}

TEST(GearboxProperties, ExpectedRowFollowsTheHalfwayBoundaries) {
    EXPECT_EQ(expected_row(-5.0), 0);
    EXPECT_EQ(expected_row(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(expected_row(1.0), 1);
    EXPECT_EQ(expected_row(112.4), 1);
    EXPECT_EQ(expected_row(112.5), 2);  // rounds to 113, the boundary, which is the upper row's
    EXPECT_EQ(expected_row(3575.0), 17);
    EXPECT_EQ(expected_row(1e300), 17);
}

bool gear_engaged(const plant::GearboxPlant &shafts, int row) {
    if (row == 0) {
        return shafts.mask(plant::BACKGEAR) == SHAFT_CENTER;
    }
    return shafts.combined_mask() == vantor_gears[row].value;
}

double pick_request(std::mt19937_64 &engine) {
    switch (engine() % 6) {
        case 0:
            return vantor_gears[engine() % GEAR_COUNT].key;
        case 1:
            return -static_cast<double>(engine() % 1000);
        case 2:
            return std::numeric_limits<double>::quiet_NaN();
        case 3:
            return 1e12;
        default:
            return std::uniform_real_distribution<double>(0.0, 4200.0)(engine);
    }
}

TEST(GearboxProperties, HealthyPlantReachesEveryRequestedGear) {
    constexpr long cycles_budget = cycles_per_seed * seed_count / 2;
    constexpr long max_cycles_per_request = 30000;
    GearboxHarness harness;
    std::mt19937_64 engine(2024);
    int requests = 0;
    long total_cycles = 0;
    for (int seed = 1; total_cycles < cycles_budget; ++seed) {
        std::string error;
        ASSERT_TRUE(harness.start(&error)) << error;
        harness.plant_in_loop = true;
        const pair_t &start_gear = vantor_gears[1 + engine() % (GEAR_COUNT - 1)];
        harness.shafts.place_gear(start_gear.value);
        // Running at its speed: a spindle that is only spinning up would count as
        // standing still, and a shift started then meets it turning (a fatal stop).
        harness.spindle.set_speed_rpm(start_gear.key);
        harness.set_bit(PIN_spindle_enable, true);
        harness.set_bit(PIN_spindle_fwd, true);
        // The first full cycle takes its request as acted upon: the engaged gear's speed.
        harness.set_request(start_gear.key);
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(harness.cycle(1000000), "");
        }
        for (int r = 0; r < 40 && total_cycles + harness.cycles_run() < cycles_budget;
             ++r, ++requests) {
            const std::int64_t period = (engine() % 2 == 0) ? 1000000 : 250000 * (1 + engine() % 8);
            double request = pick_request(engine);
            harness.set_request(request);
            // Sometimes the request changes again, or the spindle is disabled for a while,
            // or an emergency stop comes and goes, or the operator reverses the spindle,
            // before the first one is reached.
            const long disturb_at = static_cast<long>(engine() % 400);
            const unsigned disturbance = engine() % 8;
            long waited = 0;
            bool reached = false;
            bool changed = false;
            const auto reverse_the_spindle = [&] {
                const bool forward = harness.bit(PIN_spindle_fwd);
                harness.set_bit(PIN_spindle_fwd, !forward);
                harness.set_bit(PIN_spindle_rev, forward);
                changed = true;
            };
            for (; waited < max_cycles_per_request; ++waited) {
                // A new request while the spindle coasts down for the first one. (One that
                // came during a shift, or while the spindle spins up after it, would start a
                // shift on a spindle that is about to turn: a fatal stop, by design.)
                if (disturbance == 0 && waited >= disturb_at && !changed &&
                    !gearshift_in_progress() && harness.bit(PIN_stop_spindle) &&
                    !harness.spindle.stopped()) {
                    request = pick_request(engine);
                    harness.set_request(request);
                    changed = true;
                }
                if (disturbance == 1 && !harness.bit(PIN_start_gear_shift)) {
                    harness.set_bit(PIN_spindle_enable,
                                    waited < disturb_at || waited > disturb_at + 50);
                }
                if (disturbance == 2 && r > 0 && waited == 0) {
                    harness.set_bit(PIN_estop_in, true);
                }
                if (disturbance == 2 && waited == 3) {
                    harness.set_bit(PIN_estop_in, false);
                }
                // M4 after M3 (or back) while the spindle coasts down or the shafts move, or
                // once the end of the shift has released the spindle to run up.
                if (disturbance == 3 && waited == disturb_at) {
                    reverse_the_spindle();
                }
                if (disturbance == 4 && !changed && gearshift_in_progress() &&
                    !harness.bit(PIN_start_gear_shift) && !harness.bit(PIN_stop_spindle)) {
                    reverse_the_spindle();
                }
                const std::string violation = harness.cycle(period);
                ASSERT_EQ(violation, "")
                    << "request " << request << ", cycle " << harness.cycles_run();
                const int row = expected_row(request);
                // Settled also means the spindle has come to its speed (or is held stopped):
                // the operator starts nothing while a shift may begin on a standing spindle.
                const bool spindle_settled =
                    harness.bit(PIN_stop_spindle) ||
                    std::fabs(harness.spindle.speed_rpm() - harness.speed_out()) < 1.0;
                if (waited > disturb_at + 60 && !gearshift_in_progress() && spindle_settled &&
                    harness.speed_out() == vantor_gears[row].key &&
                    gear_engaged(harness.shafts, row)) {
                    reached = true;
                    break;
                }
            }
            ASSERT_TRUE(reached) << "request " << request << " (row " << expected_row(request)
                                 << ") not reached in " << waited << " cycles; seed " << seed
                                 << ", request " << r << ", speed out " << harness.speed_out()
                                 << ", shafts " << harness.shafts.combined_mask();
            ASSERT_FALSE(harness.bit(PIN_estop_out));
        }
        total_cycles += harness.cycles_run();
    }
    RecordProperty("requests", requests);
    RecordProperty("cycles", static_cast<int>(total_cycles));
    EXPECT_GT(requests, 50);
}

}  // namespace
