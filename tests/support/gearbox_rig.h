// A test rig for the gearbox module: the module loaded fresh into the host, its cycle
// run period by period, the shaft plant (and optionally the spindle plant) in the loop,
// and a trace of every pin change with the cycle it happened in.
//
// One cycle of the rig: plant outputs -> sensor pins, one call of the module's cycle
// function, motor pins -> plant, plant advanced by the period, changes recorded.
#pragma once

#include <gearbox_plant.h>
#include <spindle_plant.h>

#include <optional>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace test_support {

struct PinChange {
    long cycle;       // rig cycle in which the change was seen (first cycle is 1)
    std::string pin;  // short name, without "vantor-gearbox."
    double value;     // bits as 0 / 1
    bool operator==(const PinChange &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const PinChange &c) {
    return out << "{" << c.cycle << ", " << c.pin << ", " << c.value << "}";
}

class GearboxRig : public HostFixture {
protected:
    static constexpr long default_period_ns = 1000000;

    void SetUp() override {
        HostFixture::SetUp();
        before_load();
        ASSERT_EQ(load("vantor_gearbox"), 0) << load_error;
        cycle_fn = halhost::find_funct("vantor-gearbox");
        ASSERT_TRUE(cycle_fn);
        for (const auto &p : halhost::pins()) {
            all_pins.push_back(p);
            last_values.push_back(value_of(p));
        }
    }

    // Runs after the host's reset and before the module loads: the place for host
    // settings such as the value that new pins start with.
    virtual void before_load() {}

    static std::string full(const std::string &short_name) {
        return "vantor-gearbox." + short_name;
    }
    static bool gb(const std::string &name) { return bit(full(name)); }
    static double gbf(const std::string &name) { return flt(full(name)); }
    static void gb_set(const std::string &name, bool v) { set(full(name), v); }
    static void gb_set(const std::string &name, double v) { set(full(name), v); }

    // Puts the shafts of the plant at a gear table row's mask and shows it on the sensors.
    void engage(std::uint32_t combined_mask) {
        shafts.place_gear(combined_mask);
        write_sensors();
    }

    void write_sensors() {
        static const char *names[plant::SHAFT_COUNT][plant::SENSOR_COUNT] = {
            {"reducer-left", "reducer-right", "reducer-center"},
            {"middle-left", "middle-right", "middle-center"},
            {"input-left", "input-right", "input-center"}};
        for (int shaft = 0; shaft < plant::SHAFT_COUNT; ++shaft) {
            for (int s = 0; s < plant::SENSOR_COUNT; ++s) {
                gb_set(names[shaft][s], shafts.sensor(shaft, s));
            }
        }
    }

    void cycle(long period_ns = default_period_ns) {
        if (shafts_in_loop) {
            write_sensors();
        }
        if (spindle_in_loop) {
            gb_set("spindle-stopped", spindle.stopped());
        }
        cycle_fn.call(period_ns);
        ++cycle_count;
        if (shafts_in_loop) {
            const bool reverse = gb("reverse-direction");
            const bool low = gb("motor-lowspeed");
            const plant::ShaftInputs inputs[plant::SHAFT_COUNT] = {
                {gb("reducer-motor"), reverse, low},
                {gb("midrange-motor"), reverse, low},
                {gb("input-stage-motor"), reverse, low}};
            shafts.step(plant_period_ns.value_or(period_ns), inputs);
        }
        if (spindle_in_loop) {
            // The drive runs on one of the module's run outputs, unless it is held.
            const bool run = spindle_requested && !gb("stop-spindle") &&
                             gb("spindle-fwd-out") != gb("spindle-rev-out");
            spindle.step(plant_period_ns.value_or(period_ns), run, gbf("spindle-speed-out"),
                         gb("twitch-cw"), gb("twitch-ccw"));
        }
        record_changes();
    }

    void run(long cycles, long period_ns = default_period_ns) {
        for (long i = 0; i < cycles; ++i) {
            cycle(period_ns);
        }
    }

    // Runs until the predicate holds after a cycle; returns the cycles run, or -1 when
    // it did not hold within max_cycles.
    template <typename Predicate>
    long run_until(Predicate done, long max_cycles, long period_ns = default_period_ns) {
        for (long i = 1; i <= max_cycles; ++i) {
            cycle(period_ns);
            if (done()) {
                return i;
            }
        }
        return -1;
    }

    // Brings the module from load to the first cycle of a shift to the gear of to_rpm,
    // with the shafts where the test put them: one setup cycle with the request from_rpm,
    // the spindle standing or turning and switched off (shafts that show no gear under a
    // standing spindle would be shifted for at once); then the spindle switched on with
    // the new request, and, if it turned, one cycle with the stop request before the
    // spindle stands still. Returns the cycle in which the shift starts.
    long start_shift(double from_rpm, double to_rpm, bool spindle_was_running,
                     long period_ns = default_period_ns) {
        gb_set("estop-in", false);
        gb_set("spindle-enable", false);
        gb_set("spindle-fwd", true);
        gb_set("spindle-stopped", !spindle_was_running);
        gb_set("spindle-speed-in-abs", from_rpm);
        cycle(period_ns);
        gb_set("spindle-enable", true);
        gb_set("spindle-speed-in-abs", to_rpm);
        if (spindle_was_running) {
            cycle(period_ns);
            EXPECT_TRUE(gb("stop-spindle"));
            gb_set("spindle-stopped", true);
        }
        cycle(period_ns);
        EXPECT_TRUE(gb("start-gear-shift")) << "no shift started in cycle " << cycle_count;
        return cycle_count;
    }

    // Cycle of the first recorded change of a pin to a value after a cycle, or -1. A
    // change first seen at cycle N means the pin still had its old value after N - 1.
    long first_change(const std::string &name, double value, long after_cycle) const {
        for (const auto &change : trace) {
            if (change.cycle > after_cycle && change.pin == name && change.value == value) {
                return change.cycle;
            }
        }
        return -1;
    }

    // The recorded changes of the named pins from a cycle on, in order.
    std::vector<PinChange> changes_since(long from_cycle,
                                         const std::vector<std::string> &names) const {
        std::vector<PinChange> list;
        for (const auto &change : changes_of(names)) {
            if (change.cycle >= from_cycle) {
                list.push_back(change);
            }
        }
        return list;
    }

    // The recorded changes of the named pins, in order.
    std::vector<PinChange> changes_of(const std::vector<std::string> &names) const {
        std::vector<PinChange> list;
        for (const auto &change : trace) {
            for (const auto &name : names) {
                if (change.pin == name) {
                    list.push_back(change);
                }
            }
        }
        return list;
    }

    static int messages_with(const std::string &text) {
        int count = 0;
        for (const auto &m : halhost::messages()) {
            count += m.text == text ? 1 : 0;
        }
        return count;
    }

    halhost::Funct cycle_fn;
    plant::GearboxPlant shafts;
    plant::SpindlePlant spindle;
    bool shafts_in_loop = true;
    bool spindle_in_loop = false;
    // The spindle plant's drive is enabled (it runs on a run output of the module).
    bool spindle_requested = true;
    // When set, the plants advance by this much per cycle instead of the cycle's period
    // (lets the module see a period of 0 or less while the shafts still move).
    std::optional<long> plant_period_ns;
    long cycle_count = 0;
    std::vector<PinChange> trace;

private:
    static double value_of(const halhost::Pin &p) {
        return p.type() == halhost::PinType::Bit ? (p.get_bit() ? 1.0 : 0.0) : p.get_float();
    }

    void record_changes() {
        for (std::size_t i = 0; i < all_pins.size(); ++i) {
            const double now = value_of(all_pins[i]);
            // NaN never equals itself; record it once, not every cycle.
            const bool same =
                now == last_values[i] || (now != now && last_values[i] != last_values[i]);
            if (!same) {
                trace.push_back(PinChange{cycle_count, all_pins[i].name().substr(15), now});
                last_values[i] = now;
            }
        }
    }

    std::vector<halhost::Pin> all_pins;
    std::vector<double> last_values;
};

}  // namespace test_support
