/*
 * Brings one simulated HAL module at a time into a repeatable state, so that a caller can time its
 * cycle function from there. Each load or prepare function resets the host, loads its module,
 * writes the input pins and, except for the setup case, runs cycles until the mode has settled.
 * The caller gets back handles to the functions, or empty ones with a message in *error. The host
 * is shared, global state: preparing another mode discards the previous one, so export_floor has
 * to follow prepare_gearbox with no other preparation between them.
 */
#include "cycle_modes.h"

#include <hal.h>
#include <vantor_common.h>

#include "cycle_floor.h"

namespace bench {
namespace {

const std::string gearbox = "vantor-gearbox.";

void set_bit(const std::string &name, bool value) {
    halhost::find_pin(gearbox + name).set_bit(value);
}
void set_float(const std::string &name, double value) {
    halhost::find_pin(gearbox + name).set_float(value);
}

// Shows a gear table row's shaft positions on the nine sensors.
void show_gear(std::uint32_t combined_mask) {
    // Row and column order is the bit order of the mask: three bits per shaft from the reducer
    // upward, and within a shaft left, right, center from the lowest bit.
    static const char *const names[3][3] = {{"reducer-left", "reducer-right", "reducer-center"},
                                            {"middle-left", "middle-right", "middle-center"},
                                            {"input-left", "input-right", "input-center"}};
    for (int shaft = 0; shaft < 3; ++shaft) {
        // With a combined mask of 12 (binary 001100) the reducer gets 4, center only, the middle
        // shaft 1, left only, and the input shaft 0, no sensor.
        const std::uint32_t mask = (combined_mask >> (3 * shaft)) & 7;
        for (int sensor = 0; sensor < 3; ++sensor) {
            set_bit(names[shaft][sensor], (mask >> sensor) & 1);
        }
    }
}

bool load_fresh(const std::string &module, std::string *error) {
    halhost::reset();
    halhost::set_log_echo(false);
    return halhost::load_module(module, {VANTOR_MODULE_DIR}, error) == 0;
}

void run(const halhost::Funct &cycle, int cycles) {
    for (int i = 0; i < cycles; ++i) {
        cycle.call(period_ns);
    }
}

// These rows are paired with the requests of 100.0 and 630.0 written below; if the table's order
// changes, the indices must follow, or sensors and request disagree.
constexpr pair_t gear_100 = vantor_gears[1];
constexpr pair_t gear_630 = vantor_gears[9];

}  // namespace

const char *mode_name(GearboxMode mode) {
    switch (mode) {
        case GearboxMode::Following:
            return "following";
        case GearboxMode::WaitingForStandstill:
            return "waiting";
        case GearboxMode::Shifting:
            return "shifting";
        case GearboxMode::EstopHeld:
            return "estop";
    }
    return "?";
}

bool mode_from_name(const std::string &name, GearboxMode *mode) {
    // A new mode has to be added to this list as well as to mode_name, or its name is not
    // recognized. Without a match *mode stays untouched.
    for (auto m : {GearboxMode::Following, GearboxMode::WaitingForStandstill, GearboxMode::Shifting,
                   GearboxMode::EstopHeld}) {
        if (name == mode_name(m)) {
            *mode = m;
            return true;
        }
    }
    return false;
}

halhost::Funct load_gearbox_for_setup(std::string *error) {
    if (!load_fresh("vantor_gearbox", error)) {
        return {};
    }
    show_gear(gear_630.value);
    set_bit("estop-in", false);
    set_bit("spindle-stopped", false);
    set_bit("spindle-enable", true);
    set_bit("spindle-fwd", true);
    set_float("spindle-speed-in-abs", 630.0);
    auto cycle = halhost::find_funct("vantor-gearbox");
    if (!cycle) {
        *error = "no function vantor-gearbox";
    }
    return cycle;
}

// The loader leaves sensors and request at 630 with no cycle run, so a case that starts in another
// gear must overwrite both before its first run; the setup cycle takes what it finds.
halhost::Funct prepare_gearbox(GearboxMode mode, std::string *error) {
    auto cycle = load_gearbox_for_setup(error);
    if (!cycle) {
        return {};
    }
    switch (mode) {
        case GearboxMode::Following:
            run(cycle, 10);  // setup takes 630 rpm as acted upon; the gear shown matches
            break;
        case GearboxMode::WaitingForStandstill:
            show_gear(gear_100.value);
            set_float("spindle-speed-in-abs", 100.0);
            run(cycle, 10);
            set_float("spindle-speed-in-abs", 630.0);  // needs a shift; the spindle turns on
            run(cycle, 10);
            break;
        // Differs from the waiting case in spindle-stopped being true, which lets the shift begin.
        // The 1000 cycles of 1 ms make one second, about 200 of the 5 ms checks.
        case GearboxMode::Shifting:
            show_gear(gear_100.value);
            set_float("spindle-speed-in-abs", 100.0);
            set_bit("spindle-stopped", true);
            run(cycle, 10);
            set_float("spindle-speed-in-abs", 630.0);
            // The sensors stay where they are: the input stage's motor runs on toward its
            // center, checked every 5 ms, while the twitch keeps pulsing.
            run(cycle, 1000);
            break;
        case GearboxMode::EstopHeld:
            // Cycles with estop-in low come first, so that raising it is a change the module can
            // see.
            run(cycle, 10);
            set_bit("estop-in", true);
            run(cycle, 10);  // the rising edge reacts once; the others do nothing
            break;
    }
    return cycle;
}

halhost::Funct prepare_lubrication(std::string *error) {
    if (!load_fresh("lubrication_ostrel", error)) {
        return {};
    }
    halhost::find_pin("lubrication-ostrel.machine-enable").set_bit(true);
    halhost::find_pin("lubrication-ostrel.lub-pressure-reached").set_bit(true);
    auto cycle = halhost::find_funct("lubrication-ostrel");
    if (!cycle) {
        *error = "no function lubrication-ostrel";
        return {};
    }
    run(cycle, 10);
    return cycle;
}

InterlockFuncts prepare_interlock(InterlockMode mode, std::string *error) {
    if (!load_fresh("vantor_interlock", error)) {
        return {};
    }
    auto set = [](const char *field, double value) {
        halhost::find_pin(std::string("vantor-interlock.") + field).set_float(value);
    };
    auto on = [](const char *field) {
        halhost::find_pin(std::string("vantor-interlock.") + field).set_bit(true);
    };
    InterlockFuncts functs{halhost::find_funct("vantor-interlock.before-gearbox"),
                           halhost::find_funct("vantor-interlock.after-gearbox")};
    // Both handles or neither: callers test only before_gearbox.
    if (!functs.before_gearbox || !functs.after_gearbox) {
        *error = "no functions vantor-interlock.before-gearbox and .after-gearbox";
        return {};
    }
    auto run_both = [&](int periods) {
        for (int i = 0; i < periods; ++i) {
            functs.before_gearbox.call(period_ns);
            functs.after_gearbox.call(period_ns);
        }
    };
    set("speed-min", 50.0);
    for (const char *field : {"estop-user-ok", "estop-ok", "input-stage-right", "midrange-center",
                              "backgear-left", "spindle-standstill"}) {
        on(field);
    }
    // One period passes before machine-on rises, so the functions meet it as a change, not as a
    // starting value.
    run_both(1);
    on("machine-on");
    run_both(10);
    set("spindle-speed-cmd", 800.0);
    on("spindle-forward");
    on("spindle-on");
    if (mode == InterlockMode::Running) {
        on("gearbox-fwd");
        on("gearbox-fast");
        run_both(20);
        // Standstill drops only after 20 periods with the gearbox outputs on, as a spindle
        // starting up would report it; the final 100 periods then settle the mode.
        halhost::find_pin("vantor-interlock.spindle-standstill").set_bit(false);
        on("drive-at-speed");
        on("gearbox-at-speed");
    } else {
        on("gearbox-stop-spindle");
        on("gearbox-shifting");
        on("input-stage-motor");
        on("lube-pump-request");
        // The limits far off, so that the counting goes on through the measured periods.
        for (const char *limit :
             {"shift-timeout", "motor-timeout", "pressure-timeout", "start-timeout"}) {
            set(limit, 1e6);
        }
    }
    run_both(100);
    return functs;
}

// Passes on the gearbox's own instance pointer, so the floor touches the same pins. The handle
// must be a loaded gearbox's, since cycle_floor casts the pointer to that record.
halhost::Funct export_floor(const halhost::Funct &gearbox_cycle, std::string *error) {
    const int id = hal_init("bench_floor");
    if (id < 0 ||
        hal_export_funct("bench-floor", cycle_floor, gearbox_cycle.arg(), 1, 0, id) != 0) {
        *error = "cannot export the floor function";
        return {};
    }
    // Comes after the export because HAL accepts new functions only until the component is ready.
    hal_ready(id);
    return halhost::find_funct("bench-floor");
}

}  // namespace bench
