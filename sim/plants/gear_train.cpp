/*
 * Models the gear train as steps on a logarithmic speed scale: each shaft position adds whole
 * steps, and gear_ratio() turns their sum into one ratio. positions_for_rpm() goes the other way
 * by trying the combinations through gear_ratio(), so the step tables are the single source for
 * both directions.
 */
#include "gear_train.h"

#include <cmath>

namespace plant {
namespace {

constexpr int NO_MESH = -1;

// Steps of the speed series each position adds, indexed by Sensor (left, right, center).
constexpr int INPUT_STAGE_STEPS[SENSOR_COUNT] = {2, 1, 0};
constexpr int MIDRANGE_STEPS[SENSOR_COUNT] = {6, 3, 0};
constexpr int BACKGEAR_STEPS[SENSOR_COUNT] = {9, 0, NO_MESH};

// The combination one step above the slowest (backgear right, midrange center, input stage
// right) reduces 28:1: 100 rpm at the rated motor speed.
constexpr int REFERENCE_STEPS = 1;
constexpr double REFERENCE_RATIO = 1.0 / 28.0;
constexpr double STEPS_PER_DECADE = 10.0;

// BETWEEN and any other value outside the table count as not meshing, so callers need not check
// positions first.
int steps_of(const int (&table)[SENSOR_COUNT], int position) {
    return position >= 0 && position < SENSOR_COUNT ? table[position] : NO_MESH;
}

}  // namespace

double gear_ratio(const int (&positions)[SHAFT_COUNT]) {
    const int steps[SHAFT_COUNT] = {steps_of(BACKGEAR_STEPS, positions[BACKGEAR]),
                                    steps_of(MIDRANGE_STEPS, positions[MIDRANGE]),
                                    steps_of(INPUT_STAGE_STEPS, positions[INPUT_STAGE])};
    int total = 0;
    for (const int s : steps) {
        if (s == NO_MESH) {
            return 0.0;
        }
        total += s;
    }
    // With all three shafts left the steps are 9 + 6 + 2 = 17, 16 above the reference: 10^1.6 / 28
    // is about 1.42, or 3981 rpm at 2800.
    return REFERENCE_RATIO *
           std::pow(10.0, static_cast<double>(total - REFERENCE_STEPS) / STEPS_PER_DECADE);
}

bool positions_for_rpm(double rpm, int (&positions)[SHAFT_COUNT]) {
    if (rpm == 0.0) {
        positions[BACKGEAR] = CENTER;
        positions[MIDRANGE] = BETWEEN;
        positions[INPUT_STAGE] = BETWEEN;
        return true;
    }
    // Neighbouring speeds lie about 26 % apart, so these windows cannot overlap and the search
    // order does not affect the result.
    constexpr double tolerance = 0.03;
    const int backgear[] = {LEFT, RIGHT};
    for (const int back : backgear) {
        for (int mid = 0; mid < SENSOR_COUNT; ++mid) {
            for (int input = 0; input < SENSOR_COUNT; ++input) {
                const int candidate[SHAFT_COUNT] = {back, mid, input};
                const double rated = gear_ratio(candidate) * RATED_MOTOR_RPM;
                if (std::fabs(rpm - rated) <= tolerance * rated) {
                    positions[BACKGEAR] = back;
                    positions[MIDRANGE] = mid;
                    positions[INPUT_STAGE] = input;
                    return true;
                }
            }
        }
    }
    // positions is left untouched here.
    return false;
}

}  // namespace plant
