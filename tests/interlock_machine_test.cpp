// The interlock with the gearbox and the lubrication modules and the plant models of the
// shafts, the spindle and the pump, wired as the servo thread runs them, with a latch and
// a motion controller reduced to what the rules see: M3/M4/M5 and S words, a feed move,
// machine on and off, e-stop and reset. In every period: the drive never runs with a
// shaft motor or twitch on, never both ways, and no feed moves with the spindle on and
// not at speed.
#include <gearbox_plant.h>
#include <lube_plant.h>
#include <spindle_plant.h>
#include <vantor_common.h>

#include <cstdint>
#include <string>

#include "host_fixture.h"

namespace {

class Machine : public test_support::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        for (const char *module : {"vantor_gearbox", "lubrication_ostrel", "vantor_interlock"}) {
            ASSERT_EQ(load(module), 0) << load_error;
        }
        before = halhost::find_funct("vantor-interlock.before-gearbox");
        gearbox = halhost::find_funct("vantor-gearbox");
        lubrication = halhost::find_funct("lubrication-ostrel");
        after = halhost::find_funct("vantor-interlock.after-gearbox");
        il_set("speed-min", 50.0);
        il_set("speed-max", 4000.0);
        shafts.place_gear(vantor_gears[1].value);  // 100 rpm
    }

    static void il_set(const std::string &f, bool v) { set("vantor-interlock." + f, v); }
    static void il_set(const std::string &f, double v) { set("vantor-interlock." + f, v); }
    static bool il(const std::string &f) { return bit("vantor-interlock." + f); }
    static void gb_set(const std::string &f, bool v) { set("vantor-gearbox." + f, v); }
    static void gb_set(const std::string &f, double v) { set("vantor-gearbox." + f, v); }
    static bool gb(const std::string &f) { return bit("vantor-gearbox." + f); }

    // One servo period: field inputs, the four functions in the thread's order, the latch,
    // motion's reaction to the latch, then the plants.
    void period() {
        static const char *sensors[3][3] = {
            {"left", "right", "center"}, {"left", "right", "center"}, {"left", "right", "center"}};
        static const char *gearbox_shafts[3] = {"reducer-", "middle-", "input-"};
        static const char *interlock_shafts[3] = {"backgear-", "midrange-", "input-stage-"};
        for (int shaft = 0; shaft < 3; ++shaft) {
            for (int s = 0; s < 3; ++s) {
                const bool shown = shafts.sensor(shaft, s);
                gb_set(std::string(gearbox_shafts[shaft]) + sensors[shaft][s], shown);
                il_set(std::string(interlock_shafts[shaft]) + sensors[shaft][s], shown);
            }
        }
        il_set("machine-on", machine_on);
        il_set("spindle-on", spindle_on && machine_on);
        il_set("spindle-forward", forward && spindle_on && machine_on);
        il_set("spindle-reverse", !forward && spindle_on && machine_on);
        il_set("spindle-speed-cmd", spindle_on && machine_on ? rpm : 0.0);
        gb_set("spindle-fwd", forward && spindle_on && machine_on);
        gb_set("spindle-rev", !forward && spindle_on && machine_on);
        il_set("neutral-request", neutral);
        il_set("axes-velocity", axes_moving ? 10.0 : 0.0);
        il_set("estop-user-ok", user_ok);
        il_set("estop-reset", reset);
        il_set("estop-active", latched);
        il_set("estop-ok", !latched);
        il_set("spindle-standstill", spindle.stopped());
        il_set("drive-at-speed", drive_at_speed);

        before.call(period_ns);
        gb_set("estop-in", il("gearbox-estop"));
        gb_set("spindle-enable", il("gearbox-enable"));
        gb_set("spindle-speed-in-abs", flt("vantor-interlock.gearbox-speed-request"));
        gb_set("spindle-stopped", il("gearbox-spindle-stopped"));
        gearbox.call(period_ns);
        set("lubrication-ostrel.machine-enable", machine_on);
        set("lubrication-ostrel.lub-pressure-reached", lube.pressure_reached());
        lubrication.call(period_ns);
        const struct {
            const char *from, *to;
        } outputs[] = {{"stop-spindle", "gearbox-stop-spindle"},
                       {"spindle-fwd-out", "gearbox-fwd"},
                       {"spindle-rev-out", "gearbox-rev"},
                       {"spindle-fast-out", "gearbox-fast"},
                       {"spindle-slow-out", "gearbox-slow"},
                       {"spindle-at-speed", "gearbox-at-speed"},
                       {"start-gear-shift", "gearbox-shifting"},
                       {"estop-out", "gearbox-estop-request"},
                       {"reducer-motor", "backgear-motor"},
                       {"midrange-motor", "midrange-motor"},
                       {"input-stage-motor", "input-stage-motor"},
                       {"twitch-cw", "twitch-cw"},
                       {"twitch-ccw", "twitch-ccw"}};
        for (const auto &o : outputs) {
            il_set(o.to, gb(o.from));
        }
        il_set("gearbox-gear-rpm", flt("vantor-gearbox.spindle-speed-out"));
        il_set("lube-pump-request", bit("lubrication-ostrel.lub-out"));
        il_set("lube-done", bit("lubrication-ostrel.last-machine-enable"));
        after.call(period_ns);

        // The latch: a fault or the operator's chain latches; a reset clears it once both
        // are gone. Motion switches off in the period after.
        const bool fault = il("estop-fault") || !user_ok;
        if (fault) {
            latched = true;
        } else if (reset) {
            latched = false;
        }
        faults += il("estop-fault") ? 1 : 0;
        if (latched) {
            machine_on = false;
        }

        const bool drive_fwd = il("drive-fwd");
        const bool drive_rev = il("drive-rev");
        const bool motor = gb("reducer-motor") || gb("midrange-motor") || gb("input-stage-motor");
        const bool twitch = gb("twitch-cw") || gb("twitch-ccw");
        EXPECT_FALSE(drive_fwd && drive_rev) << "period " << count;
        EXPECT_FALSE((drive_fwd || drive_rev) && (motor || twitch)) << "period " << count;
        // The feed moves only while it is not held; with the spindle on only at speed.
        axes_moving = feed_wanted && !il("feed-hold");
        if (axes_moving && spindle_on && machine_on) {
            EXPECT_TRUE(il("spindle-at-speed")) << "a cut below speed in period " << count;
        }

        const plant::ShaftInputs inputs[3] = {
            {gb("reducer-motor"), gb("reverse-direction"), gb("motor-lowspeed")},
            {gb("midrange-motor"), gb("reverse-direction"), gb("motor-lowspeed")},
            {gb("input-stage-motor"), gb("reverse-direction"), gb("motor-lowspeed")}};
        shafts.step(period_ns, inputs, spindle.travel_deg());
        // The drive takes no speed: its range and the gear in mesh give it.
        const plant::DriveInputs drive = {drive_fwd, drive_rev, false, il("drive-fast"),
                                          il("drive-slow")};
        spindle.drive(period_ns, drive, shafts.gear_ratio(), gb("twitch-cw"), gb("twitch-ccw"));
        drive_at_speed = spindle.speed_reached(0.02);
        lube.step(period_ns, il("lube-pump") && lube_works);
        ++count;
    }

    void run(double seconds) {
        for (long n = static_cast<long>(seconds * 1000); n > 0; --n) {
            period();
        }
    }
    // Runs until the spindle is at speed; false if it is not within the time.
    bool run_to_speed(double seconds) {
        for (long n = static_cast<long>(seconds * 1000); n > 0; --n) {
            period();
            if (il("spindle-at-speed") && spindle_on) {
                return true;
            }
        }
        return false;
    }

    void power_up() {
        run(0.01);
        machine_on = true;
        run(1.0);  // lubricated
    }
    void estop_and_back() {
        user_ok = false;
        run(0.05);
        user_ok = true;
        reset = true;
        run(0.002);
        reset = false;
        run(0.01);
        machine_on = true;
        run(1.0);
    }
    int printed(const std::string &head) const {
        int n = 0;
        for (const auto &m : halhost::messages()) {
            n += m.text.rfind(head, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    static constexpr long period_ns = 1000000;
    halhost::Funct before, gearbox, lubrication, after;
    plant::GearboxPlant shafts;
    plant::SpindlePlant spindle;
    plant::LubePlant lube;
    bool machine_on = false, spindle_on = false, forward = true, neutral = false;
    double rpm = 0.0;
    bool feed_wanted = false, axes_moving = false;
    bool user_ok = true, reset = false, latched = false;
    bool drive_at_speed = false, lube_works = true;
    long count = 0;
    int faults = 0;
};

TEST_F(Machine, AStartShiftsAndRunsUpBeforeTheFeedMoves) {
    power_up();
    feed_wanted = true;
    spindle_on = true;
    rpm = 800.0;
    ASSERT_TRUE(run_to_speed(20.0));
    run(0.1);
    EXPECT_TRUE(axes_moving);
    EXPECT_EQ(flt("vantor-gearbox.spindle-speed-out"), 800.0);
    EXPECT_EQ(faults, 0);
}

// A new S word while cutting: the feed is held from the stop request through the shift
// and the run-up, with no gap, and moves again at speed.
TEST_F(Machine, ANewSpeedWhileCuttingHoldsTheFeedThroughTheShift) {
    power_up();
    spindle_on = true;
    rpm = 800.0;
    ASSERT_TRUE(run_to_speed(20.0));
    feed_wanted = true;
    run(0.1);
    ASSERT_TRUE(axes_moving);
    rpm = 100.0;
    run(0.002);
    long released = 0;
    for (long n = 0; n < 20000; ++n) {
        period();
        if (il("spindle-at-speed") && !il("feed-hold")) {
            break;
        }
        released += axes_moving ? 1 : 0;
    }
    EXPECT_EQ(released, 0);
    EXPECT_EQ(flt("vantor-gearbox.spindle-speed-out"), 100.0);
    EXPECT_EQ(faults, 0);
}

// M4 with a feed, then M3 and a new S at once: the reversing spindle passes 0 rpm with
// the drive off, and the shift starts only then: no e-stop.
TEST_F(Machine, AReversalWithANewSpeedRaisesNoEstop) {
    power_up();
    forward = false;
    spindle_on = true;
    rpm = 100.0;
    ASSERT_TRUE(run_to_speed(20.0));
    feed_wanted = true;
    run(0.1);
    forward = true;
    run(0.02);
    rpm = 800.0;
    EXPECT_TRUE(run_to_speed(30.0));
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(printed("Gearbox:"), 0);
}

// An e-stop while a shaft moves, then the old speed again: the machine either shifts
// and runs up, or reports the start it cannot finish; it never waits in silence.
TEST_F(Machine, AnEstopInAShiftEndsInAStartOrItsReport) {
    power_up();
    spindle_on = true;
    rpm = 400.0;  // from 100 rpm: the midrange shaft moves from its center to the left
    for (long n = 0; n < 20000 && !gb("midrange-motor"); ++n) {
        period();
    }
    ASSERT_TRUE(gb("midrange-motor"));
    run(0.05);  // the midrange shaft between its sensors
    estop_and_back();
    spindle_on = false;
    run(0.01);
    rpm = 100.0;  // the gear from before the shift
    spindle_on = true;
    const bool started = run_to_speed(25.0);
    // A gearbox that leaves the stop request standing with no gear shown is reported.
    EXPECT_TRUE(started || (il("start-overdue") &&
                            printed("Spindle: start not finished in time - no gear on the "
                                    "sensors: the midrange shaft") == 1));
    EXPECT_EQ(faults, 0);
}

// The spindle turned by hand (or a drive that does not stop) while a shaft moves: the
// gearbox's own e-stop request reaches the latch, the drive and the motors stop, and the
// operator reads why.
TEST_F(Machine, ASpindleTurningInAShaftMoveStopsTheMachine) {
    power_up();
    spindle_on = true;
    rpm = 400.0;
    for (long n = 0; n < 20000 && !gb("midrange-motor"); ++n) {
        period();
    }
    ASSERT_TRUE(gb("midrange-motor"));
    spindle.set_speed_rpm(200.0);
    run(0.05);
    EXPECT_GT(faults, 0);
    EXPECT_TRUE(latched);
    EXPECT_FALSE(machine_on);
    EXPECT_FALSE(gb("midrange-motor"));
    EXPECT_FALSE(il("drive-fwd"));
    EXPECT_TRUE(il("fault-gearbox-seen"));
    EXPECT_EQ(printed("Gearbox: spindle turned during a gear change - e-stop."), 1);
}

// No oil pressure: the pump stops at its limit, the spindle is held; after machine off and
// on the pressure comes, and nothing starts until M5 and M3.
TEST_F(Machine, APumpWithoutPressureStopsAndNothingStartsByItself) {
    il_set("pressure-timeout", 1.0);
    lube_works = false;
    power_up();
    run(0.5);
    EXPECT_TRUE(il("lube-fault"));
    EXPECT_FALSE(il("lube-pump"));
    spindle_on = true;
    rpm = 800.0;
    feed_wanted = true;
    run(2.0);
    EXPECT_FALSE(il("drive-fwd"));
    EXPECT_FALSE(axes_moving);
    lube_works = true;
    machine_on = false;
    run(0.05);
    machine_on = true;
    run(3.0);
    EXPECT_TRUE(bit("lubrication-ostrel.last-machine-enable"));
    EXPECT_FALSE(il("drive-fwd"));
    EXPECT_FALSE(gb("start-gear-shift"));
    EXPECT_TRUE(il("restart-needed"));
    EXPECT_FALSE(axes_moving);
    spindle_on = false;
    run(0.01);
    spindle_on = true;
    EXPECT_TRUE(run_to_speed(20.0));
}

// The neutral request right after power-up shifts to neutral; held over an e-stop it
// starts nothing at the next machine on.
TEST_F(Machine, NeutralAfterPowerUpShiftsAndIsNotRepeatedAfterAnEstop) {
    power_up();
    neutral = true;
    run(10.0);
    EXPECT_TRUE(shafts.sensor(plant::BACKGEAR, plant::CENTER));
    EXPECT_FALSE(il("start-overdue"));
    shafts.place_gear(vantor_gears[1].value);
    estop_and_back();
    run(2.0);
    EXPECT_FALSE(gb("start-gear-shift"));
    EXPECT_FALSE(gb("reducer-motor") || gb("midrange-motor") || gb("input-stage-motor"));
}

}  // namespace
