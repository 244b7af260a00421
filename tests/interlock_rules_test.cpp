// The interlock's rules, one row per rule and edge: the machine is brought into a state,
// the cause is given, and the output the rule acts on is read one period before the
// rule's delay runs out (nothing has changed yet) and in the period it runs out (the
// action has happened). A build without any one rule fails its rows (the mutation check
// runs this table against each such build); a failing row names its rule.
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "interlock_rig.h"
#include "vantor_interlock.h"

namespace {

using test_support::InterlockRig;
using Step = std::function<void(InterlockRig &)>;
using Reading = std::function<bool(InterlockRig &)>;

// Comparisons with a not-a-number value are false, so a plain range check can let one through. The
// rows feed it to two inputs and expect opposite readings: as a speed command it counts as 0, as
// an axis velocity it counts as a move.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One line of the table, run by EachRuleActsInThePeriodItsDelayRunsOut in the order arrange,
// cause, `periods` - 1 periods, reading, one more period, reading. A period is 1 ms, so a 10 ms
// delay has `periods` 10 and is read after 9 and after 10. Both readings are compared, so an
// action that comes a period early fails as much as one that comes late.
struct Row {
    const char *rule;  // the rule's build-switch name
    const char *edge;  // what the row shows
    Step arrange;      // the state before the cause, settled
    Step cause;        // given once, before the first counted period
    // Must be at least 1, because the last period is run apart from the others. With 1, the first
    // reading sees the cause already set on the pins but not yet worked on, so it shows the
    // outputs that `arrange` left.
    int periods;       // the period, counted from the cause, in which the rule acts
    Reading reading;   // the output the rule acts on
    // Where this equals `at`, the row checks that the cause does not change the output, as with a
    // spindle that must not start by itself.
    bool before;       // its value after periods - 1 periods
    bool at;           // and after `periods`
};

// The closure keeps the pointer, not a copy of the text, so the name must outlive the table. The
// rows pass string literals, which do.
Reading pin_is(const char *field) {
    return [field](InterlockRig &r) { return r.bit(field); };
}

// The log belongs to the host and not to the rig, so the rig argument goes unused. The reading is
// true from the first matching message since the last halhost::reset(), which is why the table
// test resets before each row.
Reading printed(const char *head) {
    return [head](InterlockRig &) { return InterlockRig::printed(head) > 0; };
}

// For rows whose `arrange` has already set up all that matters: the counted period alone is the
// test.
void nothing(InterlockRig &) {}

// A free function with the signature of a Step, so that a row can name the state without a lambda
// of its own.
void machine_on(InterlockRig &r) {
    r.machine_on();
}

void running(InterlockRig &r) {
    r.running();
}

// Running, with the axes at rest long enough that a stop request can hold the drive.
void running_axes_still(InterlockRig &r) {
    r.running();
    // Ten periods are more than the 5 ms without a move that axes-still asks for. A stop request
    // given next therefore counts toward the drive hold from its first period.
    r.period(10);
}

// A start armed, the gearbox not yet passing the direction: the drive is off.
void armed_drive_off(InterlockRig &r) {
    // The gearbox's direction pins are left alone. The drive-settle row then calls
    // gearbox_runs_forward() as its cause, so the 10 ms of settling are counted from there and not
    // from the start command.
    r.machine_on();
    r.set("spindle-speed-cmd", 800.0);
    r.set("spindle-forward", true);
    r.set("spindle-on", true);
    // The start has been taken up by now, so the cause that follows is measured on its own and not
    // together with the rising spindle-on.
    r.period(5);
}

// The spindle off and standing, a shift of the gearbox under way (to neutral).
void neutral_shift(InterlockRig &r) {
    r.machine_on();
    r.set("neutral-request", true);
    // The request needs a period of its own after machine on, since one that rises in the same
    // period as machine-on starts no shift. The gearbox's answer on the pins below comes after it,
    // as it would from the real module.
    r.period();
    r.set("gearbox-stop-spindle", true);
    r.set("gearbox-shifting", true);
    // The letters stand for the input stage, the midrange and the backgear in that order, each
    // naming the sensor that shows, '-' for none. With the backgear between its sensors no gear is
    // shown, which is what keeps a shift busy across a gap.
    r.shafts('R', 'C', '-');
    // These five periods count as busy time. The shift watchdog's back-to-back row adds to them,
    // so a change here moves the period in which that row expects its fault.
    r.period(5);
}

// The limits are in seconds: 0.010 is ten periods, so rows built on this expect the action in
// period 10 and nothing in period 9. All four are shortened together, so a row has to keep the
// inputs of the other limits quiet or its reading may come from the wrong one.
void short_limits(InterlockRig &r) {
    r.set("shift-timeout", 0.010);
    r.set("motor-timeout", 0.010);
    r.set("pressure-timeout", 0.010);
    r.set("start-timeout", 0.010);
}

// The lubrication without pressure past its limit, the spindle off: the spindle is held.
void lube_fault_spindle_off(InterlockRig &r) {
    r.machine_on();
    short_limits(r);
    r.set("lube-pump-request", true);
    // The limit runs out in the 10th period; the other ten let the hold settle. The spindle is off
    // throughout, which matters because the hold does not take a spindle that is still commanded
    // on.
    r.period(20);
}

// A gearbox fault raised (the gearbox's own request), the latch not yet in e-stop.
void gearbox_fault_present(InterlockRig &r) {
    r.running();
    r.set("gearbox-estop-request", true);
    // One period is enough, as the gearbox's request is a fault without delay. estop-active is
    // left off, so a reset given next meets a fault that is still present.
    r.period();
}

// A fault raised by `cause`, then the latch's e-stop and machine off, as motion gives them.
void in_estop_after(InterlockRig &r, const Step &cause) {
    // The rig has no latch and no motion controller, so their answers are set by hand here.
    // `cause` has to be something that raises a fault while running; it is not taken back, so it
    // still stands when the row gives its reset.
    r.running();
    cause(r);
    // The fault has to be seen with the machine still on. Without this period the cause and the
    // e-stop would arrive together.
    r.period();
    // The latch's state comes in on two pins of opposite sense. They are changed together, here
    // and at the reset, so that the interlock does not see them contradict each other.
    r.set("estop-active", true);
    r.set("estop-ok", false);
    r.set("machine-on", false);
    r.period(5);
}

// The shift limit ran out, the latch took the e-stop and motion switched the machine off.
void after_shift_fault(InterlockRig &r) {
    r.running();
    short_limits(r);
    r.set("gearbox-shifting", true);
    // Exactly the limit: the fault comes up in the tenth period, and the latch answers right after
    // it.
    r.period(10);
    r.set("estop-active", true);
    r.set("estop-ok", false);
    // The machine is still on for this one period, because motion switches off a period after the
    // latch.
    r.period();
    r.set("machine-on", false);
    // The cause goes away while the e-stop stays. What the fault-memory rows then read can come
    // only from what the interlock has remembered.
    r.set("gearbox-shifting", false);
    r.period(5);
}

// Running with the S word on its pin (M3 S800 at 100 %), the hold of an unasked gear change
// set or not.
void running_s800(InterlockRig &r, bool hold) {
    // The S word pin takes revolutions per second and the command pin takes rpm, so S800 is 800 /
    // 60 = 13.33 on the one and 800 on the other. The command itself is left as running() gave it.
    r.running();
    r.set("spindle-speed-word", 800.0 / 60.0);
    r.set("hold-override-shift", hold);
    // The S word has to be old news before the row's cause. Otherwise a command that changes next
    // could pass for part of a new S word, and the change would count as asked for.
    r.period(5);
}

// A Step takes the rig and nothing else, so the two settings of the hold get a function each.
void running_s800_held(InterlockRig &r) {
    running_s800(r, true);
}

void running_s800_not_held(InterlockRig &r) {
    running_s800(r, false);
}

// The override taken to 50 %: the request needs the 400 rpm gear, no S word asked for it.
void override_half(InterlockRig &r) {
    // Both pins move in one step, as they do when the override is turned: 800 * 0.5 = 400.
    // spindle-speed-word stays at 800 / 60, and that unchanged word is what marks the gear change
    // as not asked for.
    r.set("spindle-override", 0.5);
    r.set("spindle-speed-cmd", 400.0);
}

// A held change: S800 at 50 % with the hold set.
void override_half_held(InterlockRig &r) {
    // Ends with the request still at 800 rpm and the 400 rpm change waiting. The rows that follow
    // show what releases it.
    running_s800(r, true);
    override_half(r);
    r.period(5);
}

// Reads both the limited speed and what the gearbox is given, so a hold that froze just one of
// them would fail. The exact comparison works because whole numbers of rpm have an exact value in
// a double.
Reading request_is(double rpm) {
    return [rpm](InterlockRig &r) {
        return r.flt("gearbox-speed-request") == rpm && r.flt("speed-limited") == rpm;
    };
}

// The gear that the request calls for, which need not be the request itself. Between the gears of
// 500 and 630 rpm the boundary lies at their midpoint, 565: the rows expect 500 for 564 rpm and
// 630 for 565 rpm. A request of 20 rpm is first raised to 50 and then gives the 100 rpm gear.
Reading request_gear_is(double rpm) {
    return [rpm](InterlockRig &r) { return r.flt("request-gear-rpm") == rpm; };
}

// An S word that takes effect: the speed before the override and after it.
Step s_word(double rpm) {
    // The word and the command have to change in the same period to count as one S word. S20 is 20
    // / 60 = 0.333 revolutions per second on the word pin and 20 on the command pin. A row with
    // the override away from 100 % sets the command again after this step.
    return [rpm](InterlockRig &r) {
        r.set("spindle-speed-word", rpm / 60.0);
        r.set("spindle-speed-cmd", rpm);
    };
}

// Each row runs on a component of its own, so the order of the rows has no effect. A row's first
// field has to be a name the component knows, and a new rule needs at least one row here;
// EveryRuleHasARow checks both.
const Row rows[] = {
    {"request-clamp", "a request above the top speed runs at the top speed", running,
     [](InterlockRig &r) { r.set("spindle-speed-cmd", 9000.0); }, 1,
     [](InterlockRig &r) {
         // 9000 rpm is cut to the top speed of 4000 on both pins. The gearbox must not be given a
         // speed that differs from the one shown.
         return r.flt("speed-limited") == 4000.0 && r.flt("gearbox-speed-request") == 4000.0;
     },
     false, true},
    {"request-clamp", "a request of a millionth of an rpm is 0", running,
     [](InterlockRig &r) { r.set("spindle-speed-cmd", 1e-6); }, 1,
     [](InterlockRig &r) { return r.flt("speed-limited") == 0.0; }, false, true},
    {"request-clamp", "a request not a number is 0", running,
     [](InterlockRig &r) { r.set("spindle-speed-cmd", nan); }, 1,
     [](InterlockRig &r) { return r.flt("speed-limited") == 0.0; }, false, true},
    {"request-clamp", "a small positive request runs at the minimum", running,
     [](InterlockRig &r) { r.set("spindle-speed-cmd", 20.0); }, 1,
     [](InterlockRig &r) { return r.flt("speed-limited") == 50.0; }, false, true},

    {"estop-to-gearbox", "machine off reaches the gearbox in its period", running,
     [](InterlockRig &r) { r.set("machine-on", false); }, 1, pin_is("gearbox-estop"), false,
     true},
    {"estop-to-gearbox", "the latch's e-stop reaches the gearbox", running,
     [](InterlockRig &r) { r.set("estop-active", true); }, 1, pin_is("gearbox-estop"), false,
     true},

    {"neutral-request", "the neutral request enables the gearbox at -1 rpm", machine_on,
     [](InterlockRig &r) { r.set("neutral-request", true); }, 1,
     [](InterlockRig &r) {
         // -1 rpm is how the gearbox is asked for neutral. The speed means nothing to it without
         // the enable, so both are read together.
         return r.bit("gearbox-enable") && r.flt("gearbox-speed-request") == -1.0;
     },
     false, true},

    {"gearbox-enable", "the latch's e-stop disables the gearbox", running,
     [](InterlockRig &r) { r.set("estop-active", true); }, 1, pin_is("gearbox-enable"), true,
     false},
    {"gearbox-enable", "machine off disables the gearbox", running,
     [](InterlockRig &r) { r.set("machine-on", false); }, 1, pin_is("gearbox-enable"), true,
     false},

    {"standstill-for-shift", "a standstill with the drive still on is no standstill", running,
     [](InterlockRig &r) { r.set("spindle-standstill", true); }, 1,
     pin_is("gearbox-spindle-stopped"), false, false},
    {"standstill-for-shift", "with the axes moving, no standstill before a shift",
     [](InterlockRig &r) {
         // The drive is off here, so it is the moving axes that withhold the standstill. Given
         // anyway, it would let the gearbox begin a shift in the middle of a feed.
         r.machine_on();
         r.set("axes-velocity", 10.0);
         r.period();
     },
     [](InterlockRig &r) { r.set("gearbox-stop-spindle", true); }, 1,
     pin_is("gearbox-spindle-stopped"), false, false},
    {"standstill-for-shift", "a shift under way keeps its standstill while the axes move",
     [](InterlockRig &r) {
         // The same state as in the row before, but the shift has already begun. Taking the
         // standstill away now would tell the gearbox that the spindle turns, and it answers that
         // with an e-stop request.
         r.machine_on();
         r.set("axes-velocity", 10.0);
         r.period();
     },
     [](InterlockRig &r) { r.set("gearbox-shifting", true); }, 1,
     pin_is("gearbox-spindle-stopped"), false, true},

    {"axes-still", "the axes count as still 5 ms after the last move",
     [](InterlockRig &r) {
         r.machine_on();
         r.set("axes-velocity", 10.0);
         // The move has to be seen before it ends. The count then starts with the velocity at 0:
         // periods 1 to 4 still read as moving, and period 5 reads as still.
         r.period();
     },
     [](InterlockRig &r) { r.set("axes-velocity", 0.0); }, 5, pin_is("axes-still"), false,
     true},
    {"axes-still", "a jog moves the axes", machine_on,
     [](InterlockRig &r) { r.set("jog-active", true); }, 1, pin_is("axes-still"), true, false},
    {"axes-still", "a planner speed that is not a number is a move", machine_on,
     [](InterlockRig &r) { r.set("axes-velocity", nan); }, 1, pin_is("axes-still"), true,
     false},

    {"drive-hold", "a stop request held 2.5 ms with the axes still stops the drive",
     running_axes_still, [](InterlockRig &r) { r.set("gearbox-stop-spindle", true); }, 3,
     pin_is("drive-fwd"), true, false},
    {"drive-hold", "the hold waits for the axes to stand",
     [](InterlockRig &r) {
         r.running();
         r.set("axes-velocity", 10.0);
         r.set("gearbox-stop-spindle", true);
         // The stop request has stood for ten periods and the drive still runs, since the time of
         // the hold does not count while the axes move. After the cause the axes are still in
         // period 5, and periods 5, 6 and 7 are the three that the hold needs, hence 7.
         r.period(10);
     },
     [](InterlockRig &r) { r.set("axes-velocity", 0.0); }, 7, pin_is("drive-fwd"), true, false},

    {"drive-gate", "machine off stops the drive in its period", running,
     [](InterlockRig &r) { r.set("machine-on", false); }, 1, pin_is("drive-fwd"), true, false},
    {"drive-gate", "the latch's e-stop stops the drive", running,
     [](InterlockRig &r) { r.set("estop-active", true); }, 1, pin_is("drive-fwd"), true, false},
    {"drive-gate", "the operator's e-stop chain stops the drive", running,
     [](InterlockRig &r) { r.set("estop-user-ok", false); }, 1, pin_is("drive-fwd"), true,
     false},
    {"drive-gate", "a fault stops the drive in the period the latch gets it", running,
     [](InterlockRig &r) { r.set("gearbox-estop-request", true); }, 1, pin_is("drive-fwd"), true,
     false},
    {"drive-gate", "M4 given in M3 stops the forward run at once", running,
     [](InterlockRig &r) {
         // The gearbox still passes forward, as its pins are not touched. The drive has to stop
         // because the command and the gearbox no longer agree on the direction, without waiting
         // for the gearbox to react.
         r.set("spindle-forward", false);
         r.set("spindle-reverse", true);
     },
     1, pin_is("drive-fwd"), true, false},
    {"drive-gate", "M5 stops the drive at once", running,
     [](InterlockRig &r) { r.set("spindle-on", false); }, 1, pin_is("drive-fwd"), true, false},
    {"drive-gate", "a shaft motor stops the drive", running,
     [](InterlockRig &r) { r.set("midrange-motor", true); }, 1, pin_is("drive-fwd"), true, false},
    {"drive-gate", "a twitch stops the drive", running,
     [](InterlockRig &r) { r.set("twitch-ccw", true); }, 1, pin_is("drive-fwd"), true, false},
    {"drive-gate", "the shift's start stops the drive", running,
     [](InterlockRig &r) { r.set("gearbox-shifting", true); }, 1, pin_is("drive-fwd"), true,
     false},

    {"drive-settle", "a run input comes on after 10 ms of its command", armed_drive_off,
     [](InterlockRig &r) { r.gearbox_runs_forward(); }, 10, pin_is("drive-fwd"), false, true},
    {"range-debounce", "the slow range after 10 periods of the gearbox's choice", running,
     [](InterlockRig &r) {
         // The gearbox changes both range pins at once. The reading asks for slow on and fast off
         // together, so a change that leaves both ranges on does not pass.
         r.set("gearbox-fast", false);
         r.set("gearbox-slow", true);
     },
     10, [](InterlockRig &r) { return r.bit("drive-slow") && !r.bit("drive-fast"); }, false,
     true},
    {"range-debounce", "the fast range after 10 periods of the gearbox's choice", armed_drive_off,
     [](InterlockRig &r) { r.set("gearbox-fast", true); }, 10, pin_is("drive-fast"), false,
     true},

    {"at-speed", "the drive's speed-reached relay is needed", running,
     [](InterlockRig &r) { r.set("drive-at-speed", false); }, 1, pin_is("spindle-at-speed"),
     true, false},
    {"at-speed", "a request of 0 is at speed once the spindle stands",
     [](InterlockRig &r) {
         r.running();
         r.set("spindle-speed-cmd", 0.0);
         r.set("gearbox-fwd", false);
         // With the gearbox's own at-speed off, the spindle standing still is what makes this
         // row's at-speed true.
         r.set("gearbox-at-speed", false);
         r.period(2);
     },
     [](InterlockRig &r) { r.set("spindle-standstill", true); }, 1, pin_is("spindle-at-speed"),
     false, true},

    {"feed-hold", "a shift with the spindle off holds the feed", machine_on,
     [](InterlockRig &r) { r.set("gearbox-shifting", true); }, 1, pin_is("feed-hold"), false,
     true},
    {"feed-hold", "after a shift the feed waits for at-speed", running,
     [](InterlockRig &r) {
         // The gearbox drops its at-speed along with the stop request. From then on the feed waits
         // for the speed to come back, not just for the shift to end.
         r.set("gearbox-stop-spindle", true);
         r.set("gearbox-at-speed", false);
     },
     1, pin_is("awaiting-speed"), false, true},
    {"feed-hold-not-at-speed", "a drive that sags holds the feed", running,
     [](InterlockRig &r) { r.set("drive-at-speed", false); }, 1, pin_is("feed-hold"), false,
     true},
    {"feed-hold-not-at-speed", "a spindle on that needs a new start holds the feed",
     [](InterlockRig &r) {
         r.machine_on();
         // The start is given while the machine is off, so it is void once the machine comes on.
         // The spindle then reads as on but does not turn, and the feed must stay held with no
         // gap: true before and after.
         r.set("machine-on", false);
         r.period();
         r.set("spindle-speed-cmd", 800.0);
         r.set("spindle-on", true);
         r.period();
     },
     [](InterlockRig &r) { r.set("machine-on", true); }, 1, pin_is("feed-hold"), true, true},
    {"feed-hold-no-gap", "a one-period gap between two shifts keeps the feed held",
     neutral_shift, [](InterlockRig &r) { r.set("gearbox-shifting", false); }, 1,
     pin_is("feed-hold"), true, true},
    {"feed-hold-no-gap", "a shift is over 20 ms after its end with a gear shown",
     [](InterlockRig &r) {
         neutral_shift(r);
         // The backgear at its center shows neutral, so this shift has an end. Busy then stays on
         // through period 19 after the shifting pin drops and goes off in period 20.
         r.shafts('R', 'C', 'C');
         r.set("gearbox-stop-spindle", false);
     },
     [](InterlockRig &r) { r.set("gearbox-shifting", false); }, 20, pin_is("shift-busy"), true,
     false},
    {"feed-hold-no-gap", "after a shift with no gear shown the next one follows on",
     neutral_shift,
     [](InterlockRig &r) {
         // The pins fall as in the row before, but the backgear is still between its sensors.
         // Without a gear shown the 20 ms do not end the shift, and it is still busy after 100
         // periods.
         r.set("gearbox-shifting", false);
         r.set("gearbox-stop-spindle", false);
     },
     100, pin_is("shift-busy"), true, true},

    {"lube-hold", "a lube fault holds a spindle that stops",
     [](InterlockRig &r) {
         r.running();
         short_limits(r);
         r.set("lube-pump-request", true);
         // The fault has been there for ten periods and the hold is still off, because the spindle
         // runs. A lube fault does not stop a spindle under way; it takes hold once that spindle
         // is switched off.
         r.period(20);
     },
     [](InterlockRig &r) { r.set("spindle-on", false); }, 1, pin_is("lube-hold"), false, true},
    {"lube-hold", "the hold ends when lubricated", lube_fault_spindle_off,
     [](InterlockRig &r) {
         // The pump request ending and the report of a finished lubrication come together.
         r.set("lube-pump-request", false);
         r.set("lube-done", true);
     },
     1, pin_is("lube-hold"), true, false},
    {"lube-hold", "a start given in the hold does not run the drive", lube_fault_spindle_off,
     [](InterlockRig &r) {
         // The command, its direction and the gearbox all agree, and ten periods are the drive's
         // settling time. Without the hold the forward run would come on in exactly the period
         // that is read.
         r.set("spindle-on", true);
         r.set("spindle-forward", true);
         r.gearbox_runs_forward();
     },
     10, pin_is("drive-fwd"), false, false},

    {"shift-watchdog", "a shift busy longer than its limit is a fault",
     [](InterlockRig &r) {
         // The limits are shortened after the run has settled, so the ten periods are counted from
         // the shifting pin.
         r.running();
         short_limits(r);
     },
     [](InterlockRig &r) { r.set("gearbox-shifting", true); }, 10, pin_is("estop-fault"), false,
     true},
    {"shift-watchdog", "back-to-back shifts with no gear shown count as one",
     [](InterlockRig &r) {
         neutral_shift(r);  // 5 ms busy
         short_limits(r);
         r.set("gearbox-shifting", false);
         r.set("gearbox-stop-spindle", false);
         // A gap of three periods with no gear shown neither clears the busy time nor adds to it.
         // Five periods before it and five after it make the limit of ten: no fault in period 4 (9
         // ms), a fault in period 5 (10 ms). If the gap counted, 5 + 3 + 2 would bring the fault
         // in period 2.
         r.period(3);
     },
     [](InterlockRig &r) { r.set("gearbox-shifting", true); }, 5, pin_is("estop-fault"), false,
     true},

    {"motor-watchdog", "the input stage's motor on too long is a fault",
     [](InterlockRig &r) {
         // One row for each of the three motors, so a watchdog that misses one shaft fails here.
         // gearbox-shifting stays off, which leaves the motor's own pin as the cause.
         r.machine_on();
         short_limits(r);
     },
     [](InterlockRig &r) { r.set("input-stage-motor", true); }, 10, pin_is("estop-fault"), false,
     true},
    {"motor-watchdog", "the midrange's motor on too long is a fault",
     [](InterlockRig &r) {
         r.machine_on();
         short_limits(r);
     },
     [](InterlockRig &r) { r.set("midrange-motor", true); }, 10, pin_is("estop-fault"), false,
     true},
    {"motor-watchdog", "the backgear's motor on too long is a fault",
     [](InterlockRig &r) {
         r.machine_on();
         short_limits(r);
     },
     [](InterlockRig &r) { r.set("backgear-motor", true); }, 10, pin_is("estop-fault"), false,
     true},

    {"lube-watchdog", "the pump without pressure past its limit is a lube fault",
     [](InterlockRig &r) {
         // The pump-stops row further down uses the same state and cause and reads the pump
         // itself: the fault and the stop of the pump fall in the same period.
         r.machine_on();
         short_limits(r);
     },
     [](InterlockRig &r) { r.set("lube-pump-request", true); }, 10, pin_is("lube-fault"), false,
     true},

    {"gearbox-fault", "the gearbox's own request is a fault at once", running,
     [](InterlockRig &r) { r.set("gearbox-estop-request", true); }, 1, pin_is("estop-fault"),
     false, true},

    {"refused-reset", "a reset during a fault is explained", gearbox_fault_present,
     [](InterlockRig &r) { r.set("estop-reset", true); }, 1, printed("E-stop reset refused"),
     false, true},

    {"fault-memory", "the fault is kept after its cause has gone", after_shift_fault, nothing, 1,
     pin_is("fault-shift-time-seen"), true, true},
    {"fault-memory", "the fault is forgotten when the reset succeeds", after_shift_fault,
     [](InterlockRig &r) {
         // The latch leaving the e-stop is what clears the memory, not the reset button:
         // estop-reset is not touched in this row.
         r.set("estop-active", false);
         r.set("estop-ok", true);
     },
     1, pin_is("fault-shift-time-seen"), true, false},

    {"no-start-by-itself", "a spindle on at machine on does not start",
     [](InterlockRig &r) {
         r.machine_on();
         r.set("machine-on", false);
         r.set("spindle-on", true);
         r.set("spindle-forward", true);
         r.set("spindle-speed-cmd", 800.0);
         // The interlock has to see the spindle on while the machine is off. When the machine
         // comes on there is then no rising edge left that could pass for a new start.
         r.period();
     },
     [](InterlockRig &r) { r.set("machine-on", true); }, 1, pin_is("gearbox-enable"), false,
     false},
    {"no-start-by-itself", "a spindle on rising with machine on does not start",
     [](InterlockRig &r) {
         r.machine_on();
         r.set("machine-on", false);
         r.set("spindle-forward", true);
         r.set("spindle-speed-cmd", 800.0);
         r.period();
     },
     [](InterlockRig &r) {
         // Both inputs rise in the same period, so the spindle does have a rising edge here. It
         // still must not count, as the machine was not on before it.
         r.set("machine-on", true);
         r.set("spindle-on", true);
     },
     1, pin_is("gearbox-enable"), false, false},
    {"no-start-by-itself", "a neutral request rising with machine on does not shift",
     [](InterlockRig &r) {
         r.machine_on();
         r.set("machine-on", false);
         r.period();
     },
     [](InterlockRig &r) {
         // The same coincidence for the neutral request, which would otherwise move the shafts as
         // the machine comes on.
         r.set("machine-on", true);
         r.set("neutral-request", true);
     },
     1, pin_is("gearbox-enable"), false, false},
    {"no-start-by-itself", "the end of a lube hold starts nothing",
     [](InterlockRig &r) {
         lube_fault_spindle_off(r);
         r.set("spindle-on", true);
         r.set("spindle-forward", true);
         r.gearbox_runs_forward();
         // Twice the drive's settling time with every run input given: the hold alone keeps the
         // drive off. After it ends, ten more periods pass, enough for a run to come on, and the
         // start is still marked as needing a new command.
         r.period(20);
     },
     [](InterlockRig &r) {
         r.set("lube-pump-request", false);
         r.set("lube-done", true);
     },
     10, pin_is("restart-needed"), true, true},
    {"no-start-by-itself", "the end of a lube hold asks for M5 and M3",
     [](InterlockRig &r) {
         lube_fault_spindle_off(r);
         r.set("spindle-on", true);
         // The start is taken note of inside the hold. The message must not be there yet: it comes
         // in the period the hold ends, when the operator can act on it.
         r.period(2);
     },
     [](InterlockRig &r) {
         r.set("lube-pump-request", false);
         r.set("lube-done", true);
     },
     1, printed("Spindle: stopped by the machine"), false, true},
    {"no-start-by-itself", "a neutral request held over machine off starts no shift",
     [](InterlockRig &r) {
         r.machine_on();
         r.set("neutral-request", true);
         // Here the request was in effect before the machine went off, unlike in the row where
         // both rise together. It has to be withdrawn and given again to count.
         r.period();
         r.set("machine-on", false);
         r.period();
     },
     [](InterlockRig &r) { r.set("machine-on", true); }, 1, pin_is("gearbox-enable"), false,
     false},
    {"no-start-by-itself", "a new start command starts",
     [](InterlockRig &r) {
         r.machine_on();
         r.set("machine-on", false);
         r.set("spindle-on", true);
         r.period();
         r.set("machine-on", true);
         // The void start has to be seen with the machine on first, so that the row proves the way
         // out of that state.
         r.period();
         r.set("spindle-on", false);
         // This period with the spindle off is what makes the next spindle-on a new command.
         // Without it the interlock would see the input stay on and would keep refusing.
         r.period();
     },
     [](InterlockRig &r) { r.set("spindle-on", true); }, 1, pin_is("gearbox-enable"), false,
     true},

    {"start-limit", "a start not at speed within its limit is reported",
     [](InterlockRig &r) {
         // The gearbox gives no answer in this row, so the start cannot finish. Counting begins
         // with spindle-on, and the report comes in period 10.
         r.machine_on();
         short_limits(r);
         r.set("spindle-speed-cmd", 800.0);
         r.set("spindle-forward", true);
     },
     [](InterlockRig &r) { r.set("spindle-on", true); }, 10, pin_is("start-overdue"), false,
     true},
    {"start-limit", "a neutral request not engaged within its limit is reported", machine_on,
     [](InterlockRig &r) {
         // The limits are set in the cause because the state before it is plain machine_on. They
         // take effect in the same period as the request.
         short_limits(r);
         r.set("neutral-request", true);
     },
     10, pin_is("start-overdue"), false, true},

    {"start-limit", "neutral is engaged once the gearbox shows 0 rpm with it",
     [](InterlockRig &r) {
         // The shafts stand in neutral before it is asked for. That alone does not finish the
         // request: the gearbox has to show it as well, by a gear speed of 0.
         r.machine_on();
         r.shafts('R', 'C', 'C');
     },
     [](InterlockRig &r) {
         short_limits(r);
         r.set("neutral-request", true);
         r.set("gearbox-gear-rpm", 0.0);
     },
     10, pin_is("start-overdue"), false, false},
    {"start-limit", "neutral on the sensors that the gearbox does not show yet",
     [](InterlockRig &r) {
         // The same shafts without the 0 rpm from the gearbox. The two rows differ in that one
         // pin, and this one runs into the limit.
         r.machine_on();
         r.shafts('R', 'C', 'C');
     },
     [](InterlockRig &r) {
         short_limits(r);
         r.set("neutral-request", true);
     },
     10, pin_is("start-overdue"), false, true},
    {"pump-stops", "the pump stops with the lube fault",
     [](InterlockRig &r) {
         // The pump runs through period 9 and stops in period 10, with its request still on.
         r.machine_on();
         short_limits(r);
     },
     [](InterlockRig &r) { r.set("lube-pump-request", true); }, 10, pin_is("lube-pump"), true,
     false},

    {"no-watch-when-off", "a stuck stop request counts nothing while the machine is off",
     [](InterlockRig &r) {
         r.machine_on();
         short_limits(r);
         r.set("machine-on", false);
         // A stop request with the spindle not standing is a shift that cannot go on, and with the
         // machine on it runs into the shift limit. Here the machine is off, so ten periods of it
         // raise nothing.
         r.set("spindle-standstill", false);
         r.period();
     },
     [](InterlockRig &r) { r.set("gearbox-stop-spindle", true); }, 10, pin_is("estop-fault"),
     false, false},
    {"no-watch-when-off", "a motor in e-stop counts nothing",
     [](InterlockRig &r) {
         r.machine_on();
         short_limits(r);
         // The machine stays on in this row, so it is the e-stop alone that halts the count of the
         // motor's time.
         r.set("estop-active", true);
         r.period();
     },
     [](InterlockRig &r) { r.set("backgear-motor", true); }, 10, pin_is("estop-fault"), false,
     false},
    {"no-watch-when-off", "the time limits start from 0 at machine on",
     [](InterlockRig &r) {
         r.machine_on();
         short_limits(r);
         r.set("machine-on", false);
         r.set("spindle-standstill", false);
         r.set("gearbox-stop-spindle", true);
         // Twice the limit passes with the machine off. If that time counted, the fault would come
         // in the first period after machine on; it comes in the tenth.
         r.period(20);
     },
     [](InterlockRig &r) { r.set("machine-on", true); }, 10, pin_is("estop-fault"), false, true},
    {"panel-view", "the gear the sensors show, by its rpm", machine_on,
     [](InterlockRig &r) { r.shafts('L', 'L', 'L'); }, 1,
     [](InterlockRig &r) { return r.flt("sensed-gear-rpm") == 4000.0 && r.bit("gear-shown"); },
     false, true},
    {"panel-view", "a shaft between its sensors: no gear, that shaft named, 0 rpm", machine_on,
     [](InterlockRig &r) { r.shafts('R', '-', 'L'); }, 1,
     [](InterlockRig &r) {
         // The two other shafts are read as well, because the operator is sent to the shaft that
         // is named: one between its sensors must not mark the rest.
         return r.bit("no-gear") && r.bit("midrange-between") && !r.bit("input-stage-between") &&
                !r.bit("backgear-between") && !r.bit("gear-shown") &&
                r.flt("sensed-gear-rpm") == 0.0;
     },
     false, true},
    {"panel-view", "the backgear at its center is neutral, whatever the other shafts show",
     machine_on, [](InterlockRig &r) { r.shafts('-', '-', 'C'); }, 1,
     [](InterlockRig &r) {
         // The row starts from a gear shown and ends in neutral, so the reading is true both
         // times. What it guards is that neutral does not turn into "no gear" because the other
         // two shafts have left their sensors.
         return r.bit("gear-shown") && !r.bit("no-gear") && !r.bit("input-stage-between");
     },
     true, true},
    {"panel-view", "two sensors of one shaft at once show no gear", machine_on,
     [](InterlockRig &r) { r.set("input-stage-center", true); }, 1,
     [](InterlockRig &r) { return r.bit("no-gear") && r.bit("input-stage-between"); }, false, true},
    {"panel-view", "a shift is pending from the stop request until its shafts move", running,
     [](InterlockRig &r) { r.set("gearbox-stop-spindle", true); }, 1, pin_is("shift-pending"),
     false, true},
    {"panel-view", "a pending shift ends when the shafts move", running,
     [](InterlockRig &r) {
         r.set("gearbox-stop-spindle", true);
         // One period with the stop request alone makes the shift pending. The cause then brings
         // the standstill, the shift and a running motor together, which is the point where
         // waiting turns into moving.
         r.period();
         r.set("spindle-standstill", true);
         r.set("gearbox-shifting", true);
         r.set("midrange-motor", true);
     },
     1, pin_is("shift-pending"), true, false},
    {"panel-view", "an enabled gearbox whose shafts show no gear has a shift pending",
     [](InterlockRig &r) {
         r.running();
         // No stop request is given: the missing gear alone makes the shift pending while the
         // gearbox is enabled.
         r.shafts('R', '-', 'L');
         r.period();
     },
     nothing, 1, pin_is("shift-pending"), true, true},
    {"panel-view", "no shift is pending in e-stop", running,
     [](InterlockRig &r) {
         // The stop request and the e-stop arrive in the same period, so the shift must not show
         // as pending even for one period.
         r.set("gearbox-stop-spindle", true);
         r.set("estop-active", true);
     },
     1, pin_is("shift-pending"), false, false},

    {"feed-hold-override-stop", "0 % override: M3 in effect, spindle-on off, holds the feed",
     [](InterlockRig &r) {
         r.running();
         // Two pins tell a stop by the override from a spindle switched off: at 0 % spindle-on
         // drops while this one stays on. The hold comes in the 50th period after the drop.
         r.set("spindle-commanded", true);
         r.period();
     },
     [](InterlockRig &r) { r.set("spindle-on", false); }, 50, pin_is("feed-hold"), false,
     true},

    {"estop-chain", "an open e-stop chain is a fault in its period", running,
     [](InterlockRig &r) { r.set("estop-chain-ok", false); }, 1, pin_is("estop-fault"), false,
     true},
    {"estop-chain", "an open e-stop chain is told once", running,
     [](InterlockRig &r) { r.set("estop-chain-ok", false); }, 1,
     printed("E-stop: machine e-stop chain open"), false, true},
    {"estop-chain", "an open e-stop chain stops the drive in its period", running,
     [](InterlockRig &r) { r.set("estop-chain-ok", false); }, 1, pin_is("drive-fwd"), true,
     false},
    {"estop-to-gearbox", "an open e-stop chain reaches the gearbox in its period", running,
     [](InterlockRig &r) { r.set("estop-chain-ok", false); }, 1, pin_is("gearbox-estop"), false,
     true},
    {"estop-to-gearbox", "a card's watchdog bite reaches the gearbox in its period", running,
     [](InterlockRig &r) { r.set("card-watchdog-bit", true); }, 1, pin_is("gearbox-estop"),
     false, true},

    {"drive-alarm", "the drive's ready output opening is a fault at once",
     [](InterlockRig &r) {
         r.running();
         // 2000 periods are the 2 s that the drive has after machine on to report ready. They have
         // to be over, or the loss of the ready signal would still fall into that time and raise
         // nothing at once.
         r.period(2000);
     },
     [](InterlockRig &r) { r.set("drive-ready", false); }, 1, pin_is("estop-fault"), false,
     true},
    {"drive-alarm", "a drive without power at machine on gets 2 s to report ready",
     [](InterlockRig &r) {
         r.machine_on();
         r.set("drive-ready", false);
         r.set("machine-on", false);
         // The machine is seen off once so that the next machine on starts the 2 s anew. Not ready
         // is then accepted through period 1999 and is a fault in period 2000.
         r.period();
     },
     [](InterlockRig &r) { r.set("machine-on", true); }, 2000, pin_is("estop-fault"), false,
     true},

    {"card-watchdog", "the card's watchdog bite is a fault at once", running,
     [](InterlockRig &r) { r.set("card-watchdog-bit", true); }, 1, pin_is("estop-fault"), false,
     true},
    {"card-watchdog", "the card's watchdog bite is told once", running,
     [](InterlockRig &r) { r.set("card-watchdog-bit", true); }, 1,
     printed("E-stop: Mesa card watchdog bit"), false, true},
    {"card-packet-errors", "the card's packet errors exceeded are a fault at once", running,
     [](InterlockRig &r) { r.set("card-packet-errors", true); }, 1, pin_is("estop-fault"),
     false, true},
    {"sserial-fault", "a smart-serial port that stops is a fault at once",
     [](InterlockRig &r) {
         r.machine_on();
         // The port has 100 ms to come up. Once they have passed, a stop of the port is a fault in
         // its first period.
         r.period(100);
     },
     [](InterlockRig &r) { r.set_u32("sserial-run-state", 0); }, 1, pin_is("estop-fault"), false,
     true},
    {"sserial-fault", "a port restarted by the enable gets 100 ms to run",
     [](InterlockRig &r) {
         r.machine_on();
         // The operator's open chain takes the enable away, so a port that stands is expected
         // here. Closing the chain again starts the 100 ms, and a port still at 0 is a fault in
         // period 100.
         r.set("estop-user-ok", false);
         r.set_u32("sserial-run-state", 0);
         r.period();
     },
     [](InterlockRig &r) { r.set("estop-user-ok", true); }, 100, pin_is("estop-fault"), false,
     true},
    {"sserial-fault", "the reset holds the port's run low for 10 ms, so it restarts",
     [](InterlockRig &r) {
         // The run output stays low through period 10 of the reset and comes back in period 11.
         // The low time has to be there, because the port restarts on the enable rising again.
         in_estop_after(r, [](InterlockRig &q) { q.set_u32("sserial-run-state", 0); });
     },
     [](InterlockRig &r) { r.set("estop-reset", true); }, 11, pin_is("sserial-run"), false,
     true},

    {"card-reset", "the e-stop reset clears the watchdog bit and is not refused",
     [](InterlockRig &r) {
         // The watchdog bit is read back from the same pin the row set: the interlock itself
         // clears it at the reset. The fault has to be gone in that period too, or the latch would
         // refuse the reset.
         in_estop_after(r, [](InterlockRig &q) { q.set("card-watchdog-bit", true); });
     },
     [](InterlockRig &r) { r.set("estop-reset", true); }, 1,
     [](InterlockRig &r) { return !r.bit("card-watchdog-bit") && !r.bit("estop-fault"); }, false,
     true},
    {"card-reset", "no clear while the card does not answer",
     [](InterlockRig &r) {
         in_estop_after(r, [](InterlockRig &q) {
             q.set("card-watchdog-bit", true);
             // With packet errors standing the card does not answer, so the reset leaves the
             // watchdog bit as it is.
             q.set("card-packet-errors", true);
         });
     },
     [](InterlockRig &r) { r.set("estop-reset", true); }, 1, pin_is("card-watchdog-bit"), true,
     true},
    {"refused-reset", "a reset refused for an open chain names the chain",
     [](InterlockRig &r) {
         in_estop_after(r, [](InterlockRig &q) { q.set("estop-chain-ok", false); });
     },
     [](InterlockRig &r) { r.set("estop-reset", true); }, 1,
     [](InterlockRig &) {
         // Exactly one message for the chain and none for the gearbox: a refusal that names the
         // wrong cause, or two causes, would send the operator to the wrong place.
         return InterlockRig::printed("E-stop reset refused: the machine e-stop chain") == 1 &&
                InterlockRig::printed("E-stop reset refused: a gearbox fault") == 0;
     },
     false, true},

    {"chain-out", "the field's chain output drops in the period of a fault", running,
     [](InterlockRig &r) { r.set("gearbox-estop-request", true); }, 1, pin_is("chain-out"), true,
     false},

    {"shift-hold", "the override's request for another gear is held while the spindle is on",
     running_s800_held, override_half, 1,
     [](InterlockRig &r) { return request_is(800.0)(r) && r.bit("shift-held"); }, false, true},
    {"shift-hold", "a held change is given at a tool change", override_half_held,
     [](InterlockRig &r) { r.set("tool-change", true); }, 1, request_is(400.0), false, true},
    {"shift-hold", "a held change is given at the next start",
     [](InterlockRig &r) {
         override_half_held(r);
         r.set("spindle-on", false);
         // With the spindle off the S word reads 0, and so does the command. The start that
         // follows brings the word back up from 0, as M3 does after M5.
         r.set("spindle-speed-word", 0.0);
         r.set("spindle-speed-cmd", 0.0);
         r.period(5);
     },
     [](InterlockRig &r) {
         r.set("spindle-on", true);
         s_word(800.0)(r);
         // Comes after s_word() on purpose, as that sets the command to 800. The override is still
         // at 50 %, so the new start asks for 400 rpm, and the 400 rpm gear may be given since the
         // spindle has yet to run up.
         r.set("spindle-speed-cmd", 400.0);
     },
     1, request_is(400.0), false, true},
    {"shift-hold", "a new S word is asked for: given at once, nothing held or named",
     running_s800_held, s_word(400.0), 1,
     [](InterlockRig &r) {
         // The S word changed together with the command, so this gear change is the operator's own
         // wish. Neither the hold nor the notice of an unasked change may show.
         return request_is(400.0)(r) && !r.bit("shift-held") && !r.bit("shift-unasked");
     },
     false, true},
    {"shift-hold", "a change within the engaged gear is given at once", running_s800_held,
     [](InterlockRig &r) { r.set("spindle-speed-cmd", 720.0); }, 1,
     [](InterlockRig &r) { return request_is(720.0)(r) && !r.bit("shift-held"); }, false, true},

    {"speed-view", "without the hold the override's change is given and named",
     running_s800_not_held, override_half, 1,
     [](InterlockRig &r) {
         // The same cause as in the first shift-hold row, with the hold off: the request goes
         // through to 400 rpm, and the operator is told that the override brought it about.
         return request_is(400.0)(r) && r.bit("shift-unasked") && r.bit("by-override") &&
                !r.bit("shift-held");
     },
     false, true},
    {"speed-view", "the change is named until its gear is engaged",
     [](InterlockRig &r) {
         running_s800_not_held(r);
         override_half(r);
         // The notice has to last beyond the period of the change. The gearbox still shows the old
         // gear here; its new gear speed of 400 is what ends the notice.
         r.period(5);
     },
     [](InterlockRig &r) { r.set("gearbox-gear-rpm", 400.0); }, 1, pin_is("shift-unasked"), true,
     false},
    {"speed-view", "the override back to 100 % in the next gear is the override's again",
     [](InterlockRig &r) {
         running_s800_not_held(r);
         override_half(r);
         r.period(5);
         // The 400 rpm gear is engaged before the hold is switched on, so the first change is
         // complete and nothing is left waiting.
         r.set("gearbox-gear-rpm", 400.0);
         r.set("hold-override-shift", true);
         r.period(5);
     },
     [](InterlockRig &r) {
         // The way back needs a gear change too, from 400 to 800 rpm, although the S word has been
         // 800 all along. It must be held and put down to the override, not taken for the S word
         // being met.
         r.set("spindle-override", 1.0);
         r.set("spindle-speed-cmd", 800.0);
     },
     1, [](InterlockRig &r) { return r.bit("shift-held") && r.bit("by-override"); }, false,
     true},
    {"speed-view", "a change with the override still is constant surface speed's",
     running_s800_held, [](InterlockRig &r) { r.set("spindle-speed-cmd", 400.0); }, 1,
     [](InterlockRig &r) { return r.bit("shift-held") && !r.bit("by-override"); }, false, true},
    {"speed-view", "the request's gear at the lower side of a boundary (564 rpm: 500)", running,
     [](InterlockRig &r) { r.set("spindle-speed-cmd", 564.0); }, 1, request_gear_is(500.0), false,
     true},
    {"speed-view", "the request's gear at a boundary (565 rpm: 630)", running,
     [](InterlockRig &r) { r.set("spindle-speed-cmd", 565.0); }, 1, request_gear_is(630.0), false,
     true},
    {"speed-view", "a request above the top speed is shown cut to it", running,
     [](InterlockRig &r) { r.set("spindle-speed-cmd", 9000.0); }, 1,
     [](InterlockRig &r) { return r.bit("request-at-max") && request_gear_is(4000.0)(r); }, false,
     true},
    {"speed-view", "a request below the minimum is shown raised to it", running,
     [](InterlockRig &r) { r.set("spindle-speed-cmd", 20.0); }, 1,
     [](InterlockRig &r) { return r.bit("request-at-min") && request_gear_is(100.0)(r); }, false,
     true},

    {"clamp-message", "an S word above the maximum is told with the speed it runs at", running,
     s_word(99999.0), 1, printed("Spindle: S99999 limited to 4000 rpm, the machine's maximum.\n"),
     false, true},
    {"clamp-message", "an S word below the minimum is told with the speed it runs at", running,
     s_word(20.0), 1, printed("Spindle: S20 raised to 50 rpm, the machine's minimum.\n"), false,
     true},
};

// Puts the rule first in the trace of a failure, so the output of a failing build leads straight
// to the rule.
std::string row_name(const Row &row) {
    return std::string("[") + row.rule + "] " + row.edge;
}

// The host's messages and loaded components are shared by the whole process, so they are reset on
// both sides of each test. The table test resets again for each row, as its rows all run within
// one test.
class InterlockRules : public ::testing::Test {
protected:
    void SetUp() override {
        halhost::reset();
        halhost::set_log_echo(false);
    }
    void TearDown() override { halhost::reset(); }
};

// Each row on a freshly loaded component.
TEST_F(InterlockRules, EachRuleActsInThePeriodItsDelayRunsOut) {
    for (const Row &row : rows) {
        SCOPED_TRACE(row_name(row));
        // Messages left by the row before would satisfy the `printed` readings of this one. The
        // previous rig has been destroyed at the end of its pass through the loop, so nothing
        // still holds on to the host here.
        halhost::reset();
        halhost::set_log_echo(false);
        InterlockRig rig;
        std::string error;
        // A failed load ends the whole test, since no row could be read after it. The expectations
        // below do not: a failing row is reported and the next one runs.
        ASSERT_EQ(rig.load(&error), 0) << error;
        row.arrange(rig);
        // No period runs between the arrangement and the cause, so the first counted period is the
        // first one that sees the cause.
        row.cause(rig);
        // For a row that acts in period 1 this runs none, and the reading below is taken on the
        // settled state.
        rig.period(row.periods - 1);
        const bool before = row.reading(rig);
        rig.period();
        const bool at = row.reading(rig);
        EXPECT_EQ(before, row.before) << "rule " << row.rule << ": one period before";
        EXPECT_EQ(at, row.at) << "rule " << row.rule << ": in the period";
    }
}

// The chain's contact comes through the smart-serial port: while the port stands its value
// is the one from before, so a reset then is not refused for it, and the port, running
// again, reads the chain anew.
TEST_F(InterlockRules, TheChainIsReadWhileThePortRuns) {
    InterlockRig rig;
    std::string error;
    ASSERT_EQ(rig.load(&error), 0) << error;
    // The chain opens while running, so the fault is a real one. estop-chain-ok stays false from
    // here to the end; what changes is whether it is believed.
    in_estop_after(rig, [](InterlockRig &q) { q.set("estop-chain-ok", false); });
    ASSERT_TRUE(rig.bit("estop-fault"));
    rig.set_u32("sserial-run-state", 0);  // the port stands, the chain read open
    rig.period();
    rig.set("estop-reset", true);
    rig.period();
    // Neither the old reading of the chain nor the standing port counts as a fault at this point,
    // as the reset is what restarts the port. A fault here would lock the operator out: no reset
    // without the port, and no port without the reset.
    EXPECT_FALSE(rig.bit("estop-fault"));
    EXPECT_EQ(InterlockRig::printed("E-stop reset refused"), 0);
    rig.set("estop-reset", false);
    rig.set_u32("sserial-run-state", 3);  // running again: the chain is still open
    // The chain is read again at once: a single period with the port running is enough to bring
    // the fault back.
    rig.period();
    EXPECT_TRUE(rig.bit("estop-fault"));
}

// Every rule has its rows, and every row names a rule.
TEST_F(InterlockRules, EveryRuleHasARow) {
    // The rule names come from the component, so a rule added there without a row fails here.
    for (const auto &name : vantor_interlock::rule_names) {
        bool found = false;
        for (const Row &row : rows) {
            found = found || name == row.rule;
        }
        EXPECT_TRUE(found) << "no row for " << name;
    }
    // The other direction: a row with a misspelled or dropped rule name would still pass the table
    // test, but would stand for a rule that does not exist.
    for (const Row &row : rows) {
        EXPECT_TRUE(vantor_interlock::known_rule(row.rule)) << row_name(row);
    }
}

}  // namespace
