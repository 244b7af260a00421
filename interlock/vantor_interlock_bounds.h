// The bounds of the interlock's time limits, derived from the gearbox's timing (its
// manual page, GEAR CHANGE AND ITS TIMING) and the machine's drive and shafts. The
// manual page prints them and the tests hold the limits' defaults and the machine's
// settings to them.
#ifndef VANTOR_INTERLOCK_BOUNDS_H
#define VANTOR_INTERLOCK_BOUNDS_H

#include "vantor_common.h"
#include "vantor_interlock.h"

namespace vantor_interlock::bounds {

constexpr double seconds(std::int64_t ns) {
    return static_cast<double>(ns) / 1e9;
}

// The gearbox: the first shaft 100 ms after the start, 100 ms after each shaft, 200 ms
// more for a move to the left (the direction output 100 ms before and after), 5 ms more
// for a center target, and 500 ms of run-up before the next decision.
constexpr int SHAFTS = 3;
constexpr double SHIFT_START_S = seconds(DELAY_100_MS_NS);
constexpr double SHAFT_PAUSE_S = seconds(DELAY_100_MS_NS);
constexpr double LEFT_MOVE_S = 2 * seconds(DELAY_100_MS_NS);
constexpr double CENTER_MOVE_S = seconds(DELAY_5_MS_NS);
constexpr double SHIFT_END_S = seconds(DELAY_500_MS_NS);

// The machine (and its plant models): the top gear, the drive's run-down and run-up
// rates, and the slowest move of one shaft (10 mm to the center at 10 mm/s).
constexpr double TOP_RPM = 4000.0;
constexpr double COAST_RPM_PER_S = 1500.0;
constexpr double RUN_UP_RPM_PER_S = 2000.0;
constexpr double SLOWEST_MOVE_S = 1.0;

constexpr double COAST_S = TOP_RPM / COAST_RPM_PER_S;
constexpr double RUN_UP_S = TOP_RPM / RUN_UP_RPM_PER_S;

// A shift in which each shaft's motor runs for motor_s: every shaft moved to the left and
// to a center, after the spindle has coasted down from the top speed.
constexpr double shift_s(double motor_s) {
    return COAST_S + SHIFT_START_S +
           SHAFTS * (motor_s + SHAFT_PAUSE_S + LEFT_MOVE_S + CENTER_MOVE_S) + SHIFT_END_S;
}

// A start: the feed stops and the axes stand, the drive is held, the shift, the drive's
// run input settles and the spindle runs up to the top speed.
constexpr double start_s(double shift_limit_s) {
    return seconds(AXES_STILL_NS) + seconds(DRIVE_HOLD_NS) + shift_limit_s +
           seconds(DRIVE_SETTLE_NS) + RUN_UP_S;
}

// Each limit lies between its bound and a margin above it: below, a sound machine stops;
// far above, a fault goes unseen for longer than it needs.
constexpr double MOTOR_MIN_S = SLOWEST_MOVE_S;
constexpr double MOTOR_MAX_S = 5 * SLOWEST_MOVE_S;
constexpr double shift_min_s(double motor_limit_s) {
    return shift_s(motor_limit_s);
}
constexpr double shift_max_s(double motor_limit_s) {
    return 2 * shift_s(motor_limit_s);
}
constexpr double start_min_s(double shift_limit_s) {
    return start_s(shift_limit_s);
}
constexpr double start_max_s(double shift_limit_s) {
    return 2 * start_s(shift_limit_s);
}
// The pump: the plant's pressure comes after 0.5 s; three times the machine's pump time,
// and never more than a minute without oil.
constexpr double PRESSURE_MIN_S = 3 * 0.5;
constexpr double PRESSURE_MAX_S = 60.0;

}  // namespace vantor_interlock::bounds

#endif
