// A deterministic model of the spindle and its drive: it accelerates toward a target speed
// while it runs, coasts down when it does not, turns slowly while a twitch output is on, and
// reports standing still below a small threshold (a twitch does not count as running).
//
// The drive has no speed input: its pole-changing motor runs at one of two fixed speeds,
// chosen by its fast and slow range inputs, and the spindle turns at that speed times the
// ratio of the gear in mesh (gear_train.h). With no gear in mesh the spindle turns free of
// the motor and coasts, whatever the drive does.
#pragma once

#include <cstdint>

#include "gear_train.h"

namespace plant {

// The drive's contacts: run forward, run reverse, the stop request that holds it, and the
// two range inputs. It runs with exactly one direction and exactly one range on and no
// stop.
struct DriveInputs {
    bool forward;
    bool reverse;
    bool stop;
    bool fast;
    bool slow;
};

struct SpindlePlantConfig {
    double motor_fast_rpm = RATED_MOTOR_RPM;      // the motor's speed in the fast range
    double motor_slow_rpm = RATED_MOTOR_RPM / 2;  // and in the slow one (poles doubled)
    double accel_rpm_per_s = 2000.0;              // spin-up rate
    double coast_rpm_per_s = 1500.0;              // run-down rate with the drive off
    double twitch_rpm = 10.0;                     // speed while a twitch output is on
    double stopped_below_rpm = 30.0;  // spindle-stopped while |speed| is at or below this
};

class SpindlePlant {
public:
    explicit SpindlePlant(const SpindlePlantConfig &config = {}) : config_(config) {}

    // run: the drive is on and asked for target_rpm (signed: negative is reverse).
    void step(std::int64_t dt_ns, bool run, double target_rpm, bool twitch_cw, bool twitch_ccw);
    // One step driven as on the machine: the target is the range's motor speed times
    // gear_ratio (spindle turns per motor turn; one that is not finite and above 0 means no
    // gear in mesh, and the spindle coasts).
    void drive(std::int64_t dt_ns, const DriveInputs &in, double gear_ratio, bool twitch_cw,
               bool twitch_ccw);
    // The drive's speed-reached relay after drive(): it runs, a gear is in mesh and the
    // spindle turns within band of the speed they give, as reached() judges it.
    bool speed_reached(double band) const;
    // The speed the drive's range and the gear in mesh give at the last drive(), rpm, 0 or
    // more, whether the drive runs or not: 0 with no gear in mesh or no single range.
    double drive_rpm() const { return drive_rpm_; }

    double speed_rpm() const { return speed_rpm_; }
    bool stopped() const;
    // The speed is within band (a fraction of the target's size) of target_rpm, on the
    // target's side of zero: a spindle still turning the other way has not reached it.
    // A band that is not a finite number of 0 or more counts as 0.
    bool reached(double target_rpm, double band) const;
    double angle_deg() const { return angle_deg_; }  // turned so far, in [0, 360)
    // Total angle turned so far, either way; it only grows. A blocked gear meshes on it.
    double travel_deg() const { return travel_deg_; }
    void set_speed_rpm(double rpm) { speed_rpm_ = rpm; }
    // Rates that are not finite and above 0 count as 0.
    void set_rates(double accel_rpm_per_s, double coast_rpm_per_s, double twitch_rpm);
    // The same for the motor's two speeds.
    void set_motor_speeds(double fast_rpm, double slow_rpm);
    const SpindlePlantConfig &config() const { return config_; }

private:
    SpindlePlantConfig config_;
    double speed_rpm_ = 0.0;
    double angle_deg_ = 0.0;
    double travel_deg_ = 0.0;
    bool driven_ = false;
    double drive_rpm_ = 0.0;
    double driven_rpm_ = 0.0;  // signed, 0 when the drive does not run
};

}  // namespace plant
