// Starting points and steps shared by the gearbox's end-to-end tests, on top of the rig:
// a gear engaged with the spindle running or standing, a request held until the gearbox
// has settled, and the rows of the gear table by their speed.
#pragma once

#include <vantor_common.h>

#include <cstdint>
#include <string>

#include "gearbox_rig.h"

namespace test_support {

// The row of the gear table with this speed, or -1.
constexpr int row_of(std::uint32_t rpm) {
    for (int row = 0; row < GEAR_COUNT; ++row) {
        if (vantor_gears[row].key == rpm) {
            return row;
        }
    }
    return -1;
}

constexpr int NEUTRAL_ROW = 0;

inline const std::string estop_message = "vantor_gearbox: EMERGENCY STOP condition detected!\n";

class GearboxScenario : public GearboxRig {
protected:
    static double rpm_of(int row) { return vantor_gears[row].key; }

    // The operator's side of a machine ready to run: spindle enabled forward, no
    // emergency stop, and the request.
    static void operator_ready(double request) {
        gb_set("spindle-enable", true);
        gb_set("spindle-fwd", true);
        gb_set("spindle-rev", false);
        gb_set("estop-in", false);
        gb_set("spindle-speed-in-abs", request);
    }

    // The gear of a row engaged and requested, with the spindle plant in the loop run up
    // to the gear's speed.
    void run_in_gear(int row) {
        spindle_in_loop = true;
        engage(vantor_gears[row].value);
        operator_ready(rpm_of(row));
        const double target = rpm_of(row);
        ASSERT_GT(run_until([&] { return spindle.speed_rpm() >= target; }, 5000), 0);
        ASSERT_EQ(gbf("spindle-speed-out"), target);
    }

    // The gear of a row engaged, the spindle reported standing (no spindle plant), and
    // a request present in the first cycle, which is run.
    void stand_in_gear(int row, double request) {
        spindle_in_loop = false;
        engage(vantor_gears[row].value);
        operator_ready(request);
        gb_set("spindle-stopped", true);
        cycle();
    }

    // Sets a request and runs until the gearbox has settled: every shift that follows
    // has ended and the spindle has had time to run up again. Returns the shifts that ran.
    int request_and_settle(double rpm) {
        gb_set("spindle-speed-in-abs", rpm);
        int shifts = 0;
        // Coasting down from the fastest gear takes under 3 s at the default period.
        while (shifts < 5 && run_until([&] { return gb("start-gear-shift"); }, 4000) > 0) {
            ++shifts;
            if (run_until([&] { return !gb("start-gear-shift"); }, 20000) < 0) {
                ADD_FAILURE() << "the shift for " << rpm << " rpm never ended";
                break;
            }
            run(2500);
        }
        return shifts;
    }

    static int fatal_messages() {
        int count = 0;
        for (const auto &m : halhost::messages()) {
            count += m.text.starts_with("vantor_gearbox FATAL ERROR: ") ? 1 : 0;
        }
        return count;
    }
};

}  // namespace test_support
