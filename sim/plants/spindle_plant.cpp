/*
 * Advances the spindle's speed, angle and travel by one time step. drive() turns the contacts and
 * the gear ratio into a signed target and hands it to step(), which ramps, twitches or coasts the
 * speed and then integrates it. speed_reached() judges against the target stored by the last
 * drive(), which a direct step() leaves unchanged.
 */
#include "spindle_plant.h"

#include <cmath>

namespace plant {
namespace {

// Moves value toward target by at most step.
double approach(double value, double target, double step) {
    // Stopping at the target keeps a large step from overshooting; a step of 0 holds the value.
    if (value < target) {
        return value + step < target ? value + step : target;
    }
    return value - step > target ? value - step : target;
}

}  // namespace

void SpindlePlant::step(std::int64_t dt_ns, bool run, double target_rpm, bool twitch_cw,
                        bool twitch_ccw) {
    if (dt_ns <= 0) {
        return;
    }
    const double dt_s = static_cast<double>(dt_ns) * 1e-9;
    if (run) {
        speed_rpm_ = approach(speed_rpm_, target_rpm, config_.accel_rpm_per_s * dt_s);
    } else if (twitch_cw != twitch_ccw) {
        // A twitch sets its speed at once, without a ramp; both outputs on together cancel and the
        // spindle coasts.
        speed_rpm_ = twitch_cw ? config_.twitch_rpm : -config_.twitch_rpm;
    } else {
        speed_rpm_ = approach(speed_rpm_, 0.0, config_.coast_rpm_per_s * dt_s);
    }
    // One rpm is 6 degrees per second, so 1000 rpm over 1 ms turns 6 degrees.
    const double turned_deg = speed_rpm_ * 6.0 * dt_s;
    travel_deg_ += std::fabs(turned_deg);
    // Most steps stay inside the turn, where fmod would give the sum back unchanged; it
    // is a library call, and this runs every cycle.
    const double angle = angle_deg_ + turned_deg;
    angle_deg_ = angle >= 0.0 && angle < 360.0 ? angle : std::fmod(angle, 360.0);
    // fmod keeps the sign of its argument: -370 gives -10, which becomes 350.
    if (angle_deg_ < 0.0) {
        angle_deg_ += 360.0;
    }
}

namespace {
double usable_rate(double rate) {
    return std::isfinite(rate) && rate > 0.0 ? rate : 0.0;
}
}  // namespace

void SpindlePlant::drive(std::int64_t dt_ns, const DriveInputs &in, double gear_ratio,
                         bool twitch_cw, bool twitch_ccw) {
    const double motor_rpm = in.fast == in.slow ? 0.0
                             : in.fast          ? config_.motor_fast_rpm
                                                : config_.motor_slow_rpm;
    drive_rpm_ = motor_rpm * usable_rate(gear_ratio);
    // A zero speed counts as not driven, so step() uses the coast rate instead of the accel rate.
    driven_ = in.forward != in.reverse && !in.stop && drive_rpm_ > 0.0;
    driven_rpm_ = !driven_ ? 0.0 : in.reverse ? -drive_rpm_ : drive_rpm_;
    step(dt_ns, driven_, driven_rpm_, twitch_cw, twitch_ccw);
}

bool SpindlePlant::speed_reached(double band) const {
    return driven_ && reached(driven_rpm_, band);
}

void SpindlePlant::set_motor_speeds(double fast_rpm, double slow_rpm) {
    config_.motor_fast_rpm = usable_rate(fast_rpm);
    config_.motor_slow_rpm = usable_rate(slow_rpm);
}

void SpindlePlant::set_rates(double accel_rpm_per_s, double coast_rpm_per_s, double twitch_rpm) {
    config_.accel_rpm_per_s = usable_rate(accel_rpm_per_s);
    config_.coast_rpm_per_s = usable_rate(coast_rpm_per_s);
    config_.twitch_rpm = usable_rate(twitch_rpm);
}

bool SpindlePlant::stopped() const {
    return std::fabs(speed_rpm_) <= config_.stopped_below_rpm;
}

bool SpindlePlant::reached(double target_rpm, double band) const {
    const double usable_band = std::isfinite(band) && band > 0.0 ? band : 0.0;
    // Without the sign test, a band of 1.5 would accept -20 rpm for a target of 100.
    if ((target_rpm > 0.0) != (speed_rpm_ > 0.0) || target_rpm == 0.0) {
        return false;
    }
    // For 630 rpm and a band of 0.02 the tolerance is 12.6 rpm either way.
    return std::fabs(speed_rpm_ - target_rpm) <= usable_band * std::fabs(target_rpm);
}

}  // namespace plant
