// The gearbox's gear train as the machine is built: which shaft positions give which ratio
// between the drive motor and the spindle. It knows nothing of the controller's gear table;
// a test holds the two against each other.
//
// The motor drives the input stage, the input stage the midrange, the midrange the
// backgear, and the backgear the spindle. Each shaft slides a cluster of gears into one of
// its positions, each position meshes one pair, and the ratios of the three pairs in mesh
// multiply. The speeds form a geometric series whose step is 10^(1/10), about 1.26 (the
// series 100, 126, 160, ... 4000 rpm, rounded): the input stage adds 0, 1 or 2 steps
// (center, right, left), the midrange 0, 3 or 6 (center, right, left) and the backgear 0 or
// 9 (right, left). So the 2 x 3 x 3 combinations give 18 speeds one step apart, from 79 to
// 3981 rpm at the motor's fast speed; the slowest (backgear right, midrange and input stage
// at their centers) meshes like any other, but the controller has no row for it.
//
// The backgear's center is neutral: it meshes with nothing and the spindle turns freely,
// wherever the other two shafts stand. A shaft standing between its positions (outside
// every sensor window) meshes nothing either.
#pragma once

namespace plant {

enum Shaft : int { BACKGEAR = 0, MIDRANGE = 1, INPUT_STAGE = 2 };
// A shaft's positions, each marked by the sensor of the same name.
enum Sensor : int { LEFT = 0, RIGHT = 1, CENTER = 2 };
constexpr int SHAFT_COUNT = 3;
constexpr int SENSOR_COUNT = 3;
// A shaft in none of its positions.
constexpr int BETWEEN = -1;

// The motor speed at which the gearbox's speeds are rated: the drive's fast speed, rpm.
constexpr double RATED_MOTOR_RPM = 2800.0;

// Spindle turns per motor turn with each shaft (indexed by Shaft) in the position given
// (a Sensor, or BETWEEN); 0 when no gear drives the spindle.
double gear_ratio(const int (&positions)[SHAFT_COUNT]);

// The positions whose rated speed (at RATED_MOTOR_RPM) is within 3 % of rpm: true, with
// positions filled in. 0 rpm is neutral: the backgear at its center, the other two
// shafts BETWEEN, meaning left where they are. Any other speed: false.
bool positions_for_rpm(double rpm, int (&positions)[SHAFT_COUNT]);

}  // namespace plant
