// A deterministic model of the spindle: it accelerates toward the commanded speed while
// it runs, coasts down when it does not, turns slowly while a twitch output is on, and
// reports standing still below a small threshold (a twitch does not count as running).
#pragma once

#include <cstdint>

namespace plant {

struct SpindlePlantConfig {
    double accel_rpm_per_s = 2000.0;  // spin-up rate
    double coast_rpm_per_s = 1500.0;  // run-down rate with the drive off
    double twitch_rpm = 10.0;         // speed while a twitch output is on
    double stopped_below_rpm = 30.0;  // spindle-stopped while |speed| is at or below this
};

class SpindlePlant {
public:
    explicit SpindlePlant(const SpindlePlantConfig &config = {}) : config_(config) {}

    // run: the drive is on and asked for target_rpm (signed: negative is reverse).
    void step(std::int64_t dt_ns, bool run, double target_rpm, bool twitch_cw, bool twitch_ccw);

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
    const SpindlePlantConfig &config() const { return config_; }

private:
    SpindlePlantConfig config_;
    double speed_rpm_ = 0.0;
    double angle_deg_ = 0.0;
    double travel_deg_ = 0.0;
};

}  // namespace plant
