// Types, delays and the gear table shared by the gearbox module's files.
#ifndef VANTOR_COMMON_H
#define VANTOR_COMMON_H

#include <hal.h>

#include <cstdint>
#include <limits>

// One key and one value; a row of the gear table is {rpm, combined shaft mask}.
struct pair_t {
    std::uint32_t key;
    std::uint32_t value;
};

// A sequencer step: called once per cycle with the period in nanoseconds.
typedef void (*statefunc)(std::int64_t period);

// The three position sensors of one shaft: left, right, center.
struct pin_group_t {
    hal_bit_t *p[3];
};

// Every wait of the sequencers is one of these, counted down by the period.
constexpr std::int64_t DELAY_5_MS_NS = 5000000;
constexpr std::int64_t DELAY_100_MS_NS = 100000000;
constexpr std::int64_t DELAY_500_MS_NS = 500000000;

// Shaft mask bits, one per sensor.
constexpr std::uint32_t SHAFT_LEFT = 1;
constexpr std::uint32_t SHAFT_RIGHT = 2;
constexpr std::uint32_t SHAFT_CENTER = 4;

// Combined mask: input stage << 6 | midrange << 3 | backgear.
constexpr std::uint32_t shaft_masks(std::uint32_t input_stage, std::uint32_t midrange,
                                    std::uint32_t backgear) {
    return input_stage << 6 | midrange << 3 | backgear;
}

constexpr int GEAR_COUNT = 18;

// The gear table: spindle speed in rpm and the shaft positions that give it. Row 0 is
// neutral; rows 1 to 17 are the gears from slowest to fastest.
inline constexpr pair_t vantor_gears[GEAR_COUNT] = {
    {0, shaft_masks(0, 0, SHAFT_CENTER)},
    {100, shaft_masks(SHAFT_RIGHT, SHAFT_CENTER, SHAFT_RIGHT)},
    {126, shaft_masks(SHAFT_LEFT, SHAFT_CENTER, SHAFT_RIGHT)},
    {160, shaft_masks(SHAFT_CENTER, SHAFT_RIGHT, SHAFT_RIGHT)},
    {200, shaft_masks(SHAFT_RIGHT, SHAFT_RIGHT, SHAFT_RIGHT)},
    {250, shaft_masks(SHAFT_LEFT, SHAFT_RIGHT, SHAFT_RIGHT)},
    {315, shaft_masks(SHAFT_CENTER, SHAFT_LEFT, SHAFT_RIGHT)},
    {400, shaft_masks(SHAFT_RIGHT, SHAFT_LEFT, SHAFT_RIGHT)},
    {500, shaft_masks(SHAFT_LEFT, SHAFT_LEFT, SHAFT_RIGHT)},
    {630, shaft_masks(SHAFT_CENTER, SHAFT_CENTER, SHAFT_LEFT)},
    {800, shaft_masks(SHAFT_RIGHT, SHAFT_CENTER, SHAFT_LEFT)},
    {1000, shaft_masks(SHAFT_LEFT, SHAFT_CENTER, SHAFT_LEFT)},
    {1250, shaft_masks(SHAFT_CENTER, SHAFT_RIGHT, SHAFT_LEFT)},
    {1600, shaft_masks(SHAFT_RIGHT, SHAFT_RIGHT, SHAFT_LEFT)},
    {2000, shaft_masks(SHAFT_LEFT, SHAFT_RIGHT, SHAFT_LEFT)},
    {2500, shaft_masks(SHAFT_CENTER, SHAFT_LEFT, SHAFT_LEFT)},
    {3150, shaft_masks(SHAFT_RIGHT, SHAFT_LEFT, SHAFT_LEFT)},
    {4000, shaft_masks(SHAFT_LEFT, SHAFT_LEFT, SHAFT_LEFT)},
};

namespace vantor_table_checks {

constexpr bool single_sensor(std::uint32_t shaft) {
    return shaft == SHAFT_LEFT || shaft == SHAFT_RIGHT || shaft == SHAFT_CENTER;
}

constexpr bool rpm_strictly_ascending() {
    for (int i = 1; i < GEAR_COUNT; ++i) {
        if (vantor_gears[i - 1].key >= vantor_gears[i].key) {
            return false;
        }
    }
    return true;
}

constexpr bool masks_distinct() {
    for (int i = 0; i < GEAR_COUNT; ++i) {
        for (int j = i + 1; j < GEAR_COUNT; ++j) {
            if (vantor_gears[i].value == vantor_gears[j].value) {
                return false;
            }
        }
    }
    return true;
}

// Every real gear involves all three shafts, each at exactly one sensor.
constexpr bool gears_have_one_sensor_per_shaft() {
    for (int i = 1; i < GEAR_COUNT; ++i) {
        const std::uint32_t v = vantor_gears[i].value;
        if (v > 0777 || !single_sensor(v & 7) || !single_sensor((v >> 3) & 7) ||
            !single_sensor((v >> 6) & 7)) {
            return false;
        }
    }
    return true;
}

// Neutral: 0 rpm, backgear at its center, the other shafts not involved. No real gear
// has its backgear at the center, so that mask alone means neutral.
constexpr bool neutral_is_row_zero() {
    if (vantor_gears[0].key != 0 || vantor_gears[0].value != SHAFT_CENTER) {
        return false;
    }
    for (int i = 1; i < GEAR_COUNT; ++i) {
        if ((vantor_gears[i].value & 7) == SHAFT_CENTER) {
            return false;
        }
    }
    return true;
}

static_assert(rpm_strictly_ascending(), "gear rows must stand in strictly ascending rpm");
static_assert(masks_distinct(), "each shaft mask must name one gear");
static_assert(gears_have_one_sensor_per_shaft(), "a gear has one sensor on each shaft");
static_assert(neutral_is_row_zero(), "row 0 is neutral");
static_assert(vantor_gears[1].key == 100 && vantor_gears[GEAR_COUNT - 1].key == 4000,
              "100 rpm is the slowest gear and 4000 rpm the fastest");

}  // namespace vantor_table_checks

// The period is subtracted from a delay unchecked; a negative period lengthens a wait.
// Saturate at the limits of the range instead of overflowing.
constexpr std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (__builtin_sub_overflow(a, b, &result)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return result;
}

// Requests arrive as doubles and are narrowed to single precision; with IEEE floats an
// out-of-range value becomes an infinity instead of undefined behaviour.
static_assert(std::numeric_limits<float>::is_iec559, "IEEE single precision expected");

#endif
