#!/usr/bin/python3
"""The display program of the machine test: LinuxCNC starts it in place of a GUI (the
INI's DISPLAY) and shuts down when it exits. It plays the operator through a table of
scenarios, a routine one and hostile ones: commands in every phase of a gear change,
e-stops and machine off, abort and pause, jogs, odd S words, a random program, and plant
faults that only the configuration's watchdog can catch. It sets its pin `scenario` to
the number of the scenario it plays (-1 outside them) and `operator-stop` while it has
the machine in e-stop or off, so that the recording can be split and read.

Each case of a scenario starts from a known state (machine on and homed, spindle off and
standing, no shift, the plant's faults cleared, a known gear engaged, axes at 0); a case
that fails is recorded and the next one starts from that state again. The operator waits
on pins and the controller's status, never on time: a command meant for a phase of the
gear change that the task takes only after the phase (a loaded machine) plays the case
again. What it did goes to the file named by MACHINE_TEST_RESULT, a JSON report per
scenario and case (status, the operator messages it saw) to MACHINE_TEST_REPORT; the
checks on the recording are made afterwards by the test runner.

Debian's own Python runs it (the linuxcnc and hal modules are built for it).
"""
import collections
import json
import os
import random
import sys
import time

import hal
import linuxcnc

import card_scenarios
import recording
from machine_checks import TIME_LIMITS, WATCHDOG_MESSAGE

STEP_TIMEOUT_S = 20.0
START_TIMEOUT_S = 20.0
# A program of several shifts, and the random program; either fails as soon as it stands
# still for a step's time.
PROGRAM_TIMEOUT_S = 90.0
RANDOM_PROGRAM_TIMEOUT_S = 180.0
# How long the operator leaves the gearbox in neutral before clearing the request.
NEUTRAL_HOLD_S = 0.2
# The gearbox prints this at every rising edge of its estop-in, power-up included; it
# reaches the operator's error channel like any other realtime message.
ESTOP_MESSAGE = "vantor_gearbox: EMERGENCY STOP condition detected!"
# LinuxCNC's answers to a jog while motion.jog-inhibit holds, and to a jog under way that
# motion.jog-stop ends.
JOG_REFUSED = "Cannot jog while jog-inhibit is active"
JOG_STOPPED = "Jog aborted by jog-stop"
JOG_MESSAGES = (JOG_REFUSED, JOG_STOPPED)
# The gearbox's own line for a fault it raises, before the configuration's message.
GEARBOX_FATAL = "vantor_gearbox FATAL ERROR"
# The configuration's messages to the operator about the lubrication, and about a spindle
# that needs a new start command.
OPERATOR_NOTICES = ("Lubrication", "Spindle")
# The start of the message of an S word past the machine's range.
CLAMP_MESSAGE = "Spindle: S"
# How long the spindle override stays low in a cut.
OVERRIDE_LOW_S = 0.8
# A time limit is waited for this much longer than the upper bound machine_checks derives
# for it (not what the INI under test says).
WATCHDOG_MARGIN_S = 2.0
# The gear every scenario ends in, and the plant's run-down rate to restore.
HOME_GEAR = 100
PLANT_COAST = 1500.0
PLANT_TWITCH_SPEED = 10.0
PLANT_LUBE_RISE = 0.5
PLANT_FAULTS = ["plant-gearbox.input-stage-stuck", "plant-gearbox.midrange-stuck",
                "plant-gearbox.backgear-stuck", "plant-gearbox.tooth-block"]
# Jogs: axis X (0) and Y (1) in teleop, mm/s and mm.
JOG_SPEED = 5.0
JOG_STEP = 1.0
RANDOM_SEED = 1
RANDOM_STEPS = 40
# Tries of a case whose command misses its phase (a loaded machine answers late).
PHASE_ATTEMPTS = 3

# The lubrication's pressure switch input and its signal from the plant.
LUBE_SWITCH = "lubrication-ostrel.lub-pressure-reached"
LUBE_SWITCH_SIGNAL = "lube-pressure"
# How long the operator watches for a start by itself.
NOTHING_STARTS_S = 1.5
# The twitch's speed that makes the spindle turn past the standstill sensor in a shift.
RUNAWAY_TWITCH_SPEED = 200.0

# The configuration played: sim.ini, or vantor.ini on the card's stand-in (the runner's
# --variant).
VARIANT = os.environ.get("MACHINE_TEST_VARIANT", "sim")

MOTORS = ["vantor-gearbox.input-stage-motor", "vantor-gearbox.midrange-motor",
          "vantor-gearbox.reducer-motor"]


class Stuck(Exception):
    pass


class Missed(Exception):
    """A command meant for a phase of the gear change reached the task after it: the case
    is played again."""


class Broken(Exception):
    """The known state could not be restored: the rest of the run is not played."""


class Operator:
    def __init__(self, result_path, report_path, ini_path):
        self.result = open(result_path, "w", buffering=1)
        self.report_path = report_path
        self.ini = linuxcnc.ini(ini_path)
        self.stat = linuxcnc.stat()
        self.command = linuxcnc.command()
        self.errors = linuxcnc.error_channel()
        self.t0 = time.monotonic()
        self.estop_messages = 0
        self.report = {"scenarios": [], "status": "running"}
        self.case = None
        self.tolerated = ()
        self.restoring = False
        self.pressure_forced = False
        # When the machine last came on (for a drive that boots after the reset).
        self.on_since = time.monotonic()
        # A component of our own: the hal module may read pins, and the recording gets
        # the scenario and the operator's stops from its pins.
        self.component = hal.component(recording.DISPLAY_COMPONENT)
        self.component.newpin("scenario", hal.HAL_S32, hal.HAL_OUT)
        self.component.newpin("operator-stop", hal.HAL_BIT, hal.HAL_OUT)
        self.component.newpin("spindle-override", hal.HAL_FLOAT, hal.HAL_OUT)
        self.component.ready()
        prefix = recording.DISPLAY_COMPONENT + "."
        for pin, value in recording.DISPLAY_START_VALUES.items():
            self.component[pin[len(prefix):]] = value
        for pin, signal in recording.display_signals().items():
            hal.connect(pin, signal)

    # ---- What the operator sees and notes ------------------------------------------------

    def note(self, text):
        self.result.write("%7.3f s  %s\n" % (time.monotonic() - self.t0, text))

    def write_report(self):
        with open(self.report_path + ".new", "w") as out:
            json.dump(self.report, out, indent=1)
        os.replace(self.report_path + ".new", self.report_path)

    def snapshot(self):
        """The controller's state as the status channel last gave it, for a failed step."""
        try:
            self.stat.poll()
        except linuxcnc.error as error:
            return "no status: %s" % error
        s = self.stat
        fields = ["command serial %s" % getattr(self.command, "serial", "?")]
        for name in ("echo_serial_number", "state", "task_state", "task_mode", "interp_state",
                     "exec_state", "queue", "queued_mdi_commands", "enabled", "paused",
                     "task_paused", "inpos", "current_vel", "motion_line", "current_line"):
            fields.append("%s %s" % (name, getattr(s, name, "?")))
        fields.append("homed %s" % (s.homed[:s.joints],))
        return ", ".join(fields)

    def pins_text(self):
        """The gearbox and drive at this moment, for the log: which phase a command met."""
        names = ["start-gear-shift", "stop-spindle", "spindle-stopped", "input-stage-motor",
                 "midrange-motor", "reducer-motor", "twitch-cw", "twitch-ccw"]
        on = [n for n in names if self.pin("vantor-gearbox." + n)]
        on += [n for n in ("forward", "reverse") if self.pin("plant-spindle." + n)]
        return "gear %g, %.0f rpm, %s" % (self.pin("vantor-gearbox.spindle-speed-out"),
                                          self.pin("plant-spindle.speed"), " ".join(on) or "-")

    def pin(self, name):
        return hal.get_value(name)

    def set_pin(self, name, value):
        hal.set_p(name, str(value))

    def drain_errors(self):
        while True:
            message = self.errors.poll()
            if not message:
                return
            text = message[1].strip()
            if text == ESTOP_MESSAGE:
                self.estop_messages += 1
                continue
            tolerated = self.restoring or text.startswith(self.tolerated)
            if self.case is not None:
                self.case["messages"].append(text)
                if not tolerated:
                    self.case["unexpected"].append(text)
            self.note(("message: " if tolerated else "error: ") + text)

    def messages(self):
        return self.case["messages"] if self.case else []

    def wait_for(self, what, predicate, timeout=STEP_TIMEOUT_S):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.stat.poll()
            self.drain_errors()
            if self.case is not None and self.case["unexpected"] and not self.restoring:
                raise Stuck("operator message while waiting for %s" % what)
            if predicate():
                return
            time.sleep(0.002)
        raise Stuck("no %s within %.0f s" % (what, timeout))

    def wait_started(self):
        end = time.monotonic() + START_TIMEOUT_S
        while True:
            try:
                self.stat.poll()
                return
            except linuxcnc.error:
                if time.monotonic() > end:
                    raise Stuck("LinuxCNC did not come up")
                time.sleep(0.05)

    # ---- Commands ------------------------------------------------------------------------

    def complete(self, what):
        if self.command.wait_complete(STEP_TIMEOUT_S) == -1:
            raise Stuck("%s not acknowledged within %.0f s" % (what, STEP_TIMEOUT_S))

    def set_state(self, state, name):
        self.command.state(state)
        self.complete(name)
        self.wait_state(state, name)

    def wait_state(self, state, name):
        # The task reports a machine switched off as out of e-stop, not as off.
        wanted = {linuxcnc.STATE_OFF: (linuxcnc.STATE_OFF, linuxcnc.STATE_ESTOP_RESET)}.get(
            state, (state,))
        self.wait_for("task state " + name, lambda: self.stat.task_state in wanted)
        self.note(name)

    def stop(self, state, name, wait=True):
        """The operator's e-stop or machine off, marked on the pin before it is sent; with
        `wait`, until the task is in that state, else until it has taken the command."""
        self.component["operator-stop"] = True
        self.note("%s at %s" % (name, self.pins_text()))
        if wait:
            self.set_state(state, name)
        else:
            self.command.state(state)
            self.taken(name)

    def machine_on(self):
        self.stat.poll()
        if self.stat.task_state != linuxcnc.STATE_ON:
            if self.stat.task_state != linuxcnc.STATE_ESTOP_RESET:
                self.set_state(linuxcnc.STATE_ESTOP_RESET, "e-stop reset")
            self.set_state(linuxcnc.STATE_ON, "machine on")
            self.on_since = time.monotonic()
        self.component["operator-stop"] = False
        if not all(self.stat.homed[j] for j in range(self.stat.joints)):
            self.home()

    def set_mode(self, mode):
        self.stat.poll()
        if self.stat.task_mode != mode:
            self.command.mode(mode)
            self.complete("mode %d" % mode)
            self.wait_for("task mode %d" % mode, lambda: self.stat.task_mode == mode)

    def home(self):
        self.set_mode(linuxcnc.MODE_MANUAL)
        self.command.home(-1)
        self.complete("home")
        self.wait_for("homing", lambda: all(self.stat.homed[j] for j in range(self.stat.joints)))
        self.note("homed")

    def teleop(self):
        """Manual mode with the axes jogged in world coordinates."""
        self.set_mode(linuxcnc.MODE_MANUAL)
        self.command.teleop_enable(1)
        self.complete("teleop")
        self.wait_for("teleop", lambda: self.stat.motion_mode == linuxcnc.TRAJ_MODE_TELEOP)

    def jog(self, *args):
        self.command.jog(*args)
        self.taken("jog")
        self.note("jog %s at %s" % (args, self.pins_text()))

    def taken(self, what):
        """Until the task has taken the last command (not necessarily carried it out)."""
        serial = self.command.serial
        self.wait_for(what + " taken", lambda: self.stat.echo_serial_number >= serial)

    def interpreter_idle(self):
        return (self.stat.interp_state == linuxcnc.INTERP_IDLE
                and self.stat.exec_state == linuxcnc.EXEC_DONE)

    def motion_done(self):
        """Nothing left to do: the interpreter idle, no move queued, the axes in place."""
        return self.interpreter_idle() and self.stat.queue == 0 and self.stat.inpos

    def mdi(self, line, wait=True, timeout=STEP_TIMEOUT_S):
        """An MDI line; with `wait`, until it is carried out, moves included."""
        self.set_mode(linuxcnc.MODE_MDI)
        self.command.mdi(line)
        self.taken("MDI " + line)
        self.note("MDI %s at %s" % (line, self.pins_text()))
        if wait:
            self.wait_for("end of MDI " + line, self.motion_done, timeout)

    def start_program(self, path):
        self.set_mode(linuxcnc.MODE_AUTO)
        self.command.program_open(path)
        self.complete("program open")
        self.command.auto(linuxcnc.AUTO_RUN, 0)
        # Acknowledged only when the program ends.
        self.taken("program run")
        self.note("AUTO " + os.path.basename(path))

    def progress(self):
        """What changes while a program gets on: its lines, the axes, the shifts."""
        s = self.stat
        return (s.current_line, s.motion_line, tuple(s.position[:3]), self.shifting(),
                self.pin("vantor-gearbox.spindle-stopped"))

    def wait_program_end(self, timeout=PROGRAM_TIMEOUT_S):
        """Until the program ends, for at most `timeout`; it fails earlier if the program
        stands still for a step's time (a move that waits for ever for at-speed)."""
        end = time.monotonic() + timeout
        last = [None, 0.0]

        def done():
            now = time.monotonic()
            state = self.progress()
            if state != last[0]:
                last[:] = [state, now]
            elif now - last[1] > STEP_TIMEOUT_S:
                raise Stuck("the program stood still at line %d for %.0f s" %
                            (self.stat.motion_line, STEP_TIMEOUT_S))
            return self.motion_done()

        self.wait_for("program end", done, max(0.0, end - time.monotonic()))
        self.note("program done")

    def run_program(self, path, timeout=PROGRAM_TIMEOUT_S):
        self.start_program(path)
        self.wait_program_end(timeout)

    def pause(self):
        self.command.auto(linuxcnc.AUTO_PAUSE)
        self.taken("pause")
        self.wait_for("pause", lambda: self.stat.task_paused)
        self.note("pause at " + self.pins_text())

    def resume(self):
        self.command.auto(linuxcnc.AUTO_RESUME)
        self.taken("resume")
        self.wait_for("resume", lambda: not self.stat.task_paused)
        self.note("resume at " + self.pins_text())

    def abort(self):
        self.command.abort()
        self.complete("abort")
        self.note("abort at " + self.pins_text())
        self.wait_for("idle after abort", self.interpreter_idle)

    # ---- The gearbox's phases ------------------------------------------------------------

    def gear_engaged(self, rpm):
        return (self.pin("vantor-gearbox.spindle-speed-out") == rpm
                and not self.pin("vantor-gearbox.start-gear-shift"))

    def wait_gear(self, rpm, at_speed):
        self.wait_for("gear %g" % rpm, lambda: self.gear_engaged(rpm))
        if at_speed:
            self.wait_for("at-speed in gear %g" % rpm,
                          lambda: self.pin("vantor-gearbox.spindle-at-speed"))
        self.note("in gear %g" % rpm)

    def wait_at_speed(self):
        """The motion controller's at-speed: what a feed move waits for."""
        self.wait_for("spindle at speed", lambda: self.pin("spindle.0.at-speed"))

    def shifting(self):
        return self.pin("vantor-gearbox.start-gear-shift")

    def wait_shift_running(self):
        self.wait_for("shift", self.shifting)

    def coasting(self):
        """Coasting down for a shift: the stop request holds the drive off."""
        return (self.pin("vantor-gearbox.stop-spindle") and not self.shifting()
                and not self.pin("plant-spindle.forward") and not self.pin("plant-spindle.reverse")
                and not self.pin("plant-spindle.stopped"))

    def twitch_only(self):
        return (self.shifting() and not any(self.pin(m) for m in MOTORS)
                and (self.pin("vantor-gearbox.twitch-cw")
                     or self.pin("vantor-gearbox.twitch-ccw")))

    def running_up(self):
        """The spindle released after a shift, before the gearbox reports it at speed."""
        return (not self.shifting() and not self.pin("vantor-gearbox.stop-spindle")
                and not self.pin("vantor-gearbox.spindle-at-speed"))

    def in_phase(self, phase):
        """The gear change is in `phase`: a name of PHASES, or "shift" (any of its steps)."""
        if phase == "coast":
            return self.coasting()
        if phase == "twitch":
            return self.twitch_only()
        if phase == "run-up":
            return self.running_up()
        if phase == "shift":
            return self.shifting()
        return self.pin("vantor-gearbox." + phase)

    def wait_phase(self, phase):
        """Until the gear change is in `phase`; the run-up after a shift has begun, with
        the drive running."""
        if phase == "run-up":
            self.wait_shift_running()
            self.wait_for(phase, lambda: self.running_up() and (
                self.pin("plant-spindle.forward") or self.pin("plant-spindle.reverse")))
        self.wait_for(phase, lambda: self.in_phase(phase))
        self.note("%s: %s" % (phase, self.pins_text()))

    def confirm(self, phase):
        """The command just taken still met `phase`; else the case is played again."""
        if not self.in_phase(phase):
            raise Missed("the command came after %s (%s)" % (phase, self.pins_text()))

    def spindle_start(self, line):
        """A spindle start, and the spindle at the speed the drive's range and the gear
        give: the at-speed of some configurations comes long before."""
        self.mdi(line)
        self.wait_at_speed()
        self.wait_for("spindle up to speed", lambda: abs(self.pin("plant-spindle.speed"))
                      >= 0.98 * self.pin("plant-spindle.drive-speed"))

    # ---- The known state -----------------------------------------------------------------

    def clear_faults(self):
        for name in PLANT_FAULTS + (card_scenarios.FAULTS if VARIANT == "card" else []):
            self.set_pin(name, 0)
        self.set_pin("plant-spindle.coast", PLANT_COAST)
        self.set_pin("plant-spindle.twitch-speed", PLANT_TWITCH_SPEED)
        self.set_pin("plant-lube.rise-time", PLANT_LUBE_RISE)
        if self.pressure_forced:
            hal.disconnect(LUBE_SWITCH)
            hal.connect(LUBE_SWITCH, LUBE_SWITCH_SIGNAL)
            self.pressure_forced = False

    def place_gear(self, rpm):
        """Puts the plant's shafts in a gear, through another one, so that the plant sees
        its place-gear input change whatever it was."""
        now = {self.pin("plant-gearbox.place-gear"), self.pin("vantor-gearbox.spindle-speed-out")}
        other = next(g for g in (4000, 2500, 630) if g != rpm and g not in now)
        for gear in (other, rpm):
            self.set_pin("plant-gearbox.place-gear", gear)
            self.wait_for("gear %g placed" % gear, lambda: self.gear_engaged(gear))

    def known_state(self, gear):
        """Machine on and homed, program and MDI idle, spindle off and standing, no shift,
        the plant's faults cleared, `gear` engaged, modal state reset, axes at 0."""
        self.clear_faults()
        if self.pin("estop-latch.fault-out"):
            # The latch's e-stop reaches the task through the I/O controller, later.
            self.wait_for("task in e-stop", lambda: self.stat.task_state == linuxcnc.STATE_ESTOP)
        self.stat.poll()
        if self.stat.task_state == linuxcnc.STATE_ON:
            if not self.interpreter_idle():
                self.abort()
            if self.shifting() or self.pin("motion.jog-is-active"):
                # A shift that cannot end (a stuck shaft), or a jog left running, ends in
                # an e-stop.
                self.stop(linuxcnc.STATE_ESTOP, "e-stop to end the shift or jog")
            else:
                self.mdi("M5")
        # Before the reset: the watchdog holds its fault while a spindle coasts for a shift.
        self.wait_for("spindle standing", lambda: self.pin("plant-spindle.stopped"))
        self.wait_for("shift over", lambda: not self.shifting())
        self.machine_on()
        self.mdi("M65 P0")
        self.mdi("G17 G21 G90 G94 G97")
        self.place_gear(gear)
        self.wait_for("stop request dropped", lambda: not self.pin("vantor-gearbox.stop-spindle"))
        self.wait_for("feed released", lambda: not self.pin("motion.feed-inhibit"))
        self.stat.poll()
        if any(abs(p) > 1e-6 for p in self.stat.position[:3]):
            self.mdi("G0 X0 Y0 Z0")

    def restore(self, gear):
        """The known state, once more through an e-stop if the first try fails."""
        self.restoring = True
        try:
            try:
                self.known_state(gear)
            except (Stuck, linuxcnc.error) as failure:
                self.note("restore: %s; controller: %s" % (failure, self.snapshot()))
                self.stop(linuxcnc.STATE_ESTOP, "e-stop to restore")
                self.known_state(gear)
        except (Stuck, linuxcnc.error) as failure:
            raise Broken("the known state could not be restored: %s; controller: %s" %
                         (failure, self.snapshot()))
        finally:
            self.restoring = False

    # ---- Scenarios -----------------------------------------------------------------------

    def play_case(self, scenario_report, case):
        self.case = {"name": case.name, "status": "running", "messages": [], "unexpected": [],
                     "watchdog": case.watchdog, "fault": case.fault}
        scenario_report["cases"].append(self.case)
        self.write_report()
        self.tolerated = case.tolerate
        self.note("-- case: " + case.name)
        started = time.monotonic()
        for attempt in range(1, PHASE_ATTEMPTS + 1):
            try:
                if case.gear is not None:
                    self.restore(case.gear)
                case.play(self)
                self.drain_errors()
                if self.case["unexpected"]:
                    raise Stuck("operator messages: " + "; ".join(self.case["unexpected"]))
                self.case["status"] = "done"
                break
            except Missed as missed:
                self.note("missed (try %d of %d): %s" % (attempt, PHASE_ATTEMPTS, missed))
                self.case["status"] = "FAIL: %d tries missed their phase: %s" % (attempt,
                                                                                   missed)
            except (Stuck, linuxcnc.error) as failure:
                self.case["status"] = "FAIL: %s" % failure
                self.note("FAIL: %s" % failure)
                self.note("controller: %s" % self.snapshot())
                break
        self.case["tries"] = attempt
        self.case["seconds"] = round(time.monotonic() - started, 3)
        self.write_report()

    def play_scenario(self, scenario):
        entry = {"number": scenario.number, "name": scenario.name, "cases": []}
        self.report["scenarios"].append(entry)
        self.component["scenario"] = scenario.number
        self.note("== scenario %d: %s" % (scenario.number, scenario.name))
        try:
            for case in scenario.cases:
                self.play_case(entry, case)
            self.case = None
            self.tolerated = ()
            self.restore(HOME_GEAR)
        finally:
            self.case = None
            self.write_report()

    def watchdog_limit(self, kind):
        return TIME_LIMITS[kind][1] + WATCHDOG_MARGIN_S

    def force_pressure(self):
        """The pressure switch closes by itself (a slow switch, oil seeping back): the
        lubrication's input is taken off the plant and set."""
        hal.disconnect(LUBE_SWITCH)
        self.pressure_forced = True
        self.set_pin(LUBE_SWITCH, 1)
        self.note("pressure switch closed at " + self.pins_text())

    def drive_running(self):
        return self.pin("plant-spindle.forward") or self.pin("plant-spindle.reverse")

    def nothing_starts(self, what, seconds=NOTHING_STARTS_S):
        """For `seconds`, no drive run input, no shift and no axis motion: else the machine
        started by itself."""
        self.stat.poll()
        position = tuple(self.stat.position[:3])
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.stat.poll()
            self.drain_errors()
            started = [name for name, on in [
                ("the drive", self.drive_running()), ("a shift", self.shifting()),
                ("a shaft motor", any(self.pin(m) for m in MOTORS)),
                ("the axes", tuple(self.stat.position[:3]) != position)] if on]
            if started:
                raise Stuck("%s started by itself after %s (%s)" %
                            (" and ".join(started), what, self.pins_text()))
            time.sleep(0.002)
        self.note("nothing started after %s" % what)

    def wait_watchdog(self, limit):
        """The configuration's watchdog raises the e-stop through the latch by itself, and
        says so on the operator's error channel."""
        self.wait_for("e-stop from the watchdog", lambda: self.pin("estop-latch.fault-out"),
                      limit)
        self.note("latched e-stop at " + self.pins_text())
        self.wait_for("task in e-stop", lambda: self.stat.task_state == linuxcnc.STATE_ESTOP)
        self.wait_for("watchdog message",
                      lambda: any(m.startswith(WATCHDOG_MESSAGE) for m in self.messages()))


Scenario = collections.namedtuple("Scenario", "number name cases")
# gear: the gear of the known state the case starts from (None: the machine as it is, at
# power-up); fault: the start of the one e-stop message a fault the case gives the card
# or its cabinet must bring.
Case = collections.namedtuple("Case", "name play gear tolerate watchdog fault")


def case(name, play, gear=HOME_GEAR, tolerate=(), watchdog=False, fault=None):
    return Case(name, play, gear, tolerate, watchdog, fault)


def program(name):
    return os.path.join(os.environ["MACHINE_TEST_PROGRAMS"], name)


# ---- 0: the routine run ------------------------------------------------------------------

def routine(op):
    # Spindle start in the engaged gear, moves, shifts, reversal.
    op.run_program(program("program.ngc"))
    op.wait_gear(250, at_speed=False)

    # Into neutral with the spindle off (M3 S0 leaves the motion controller's spindle
    # off, so neutral has an output of its own), and out again with the next M3.
    op.mdi("M64 P0")
    op.wait_gear(0, at_speed=False)
    time.sleep(NEUTRAL_HOLD_S)
    op.mdi("M65 P0")
    op.mdi("M3 S400")
    op.wait_gear(400, at_speed=True)
    op.mdi("G1 X10 F1200")

    # M5 while the shafts move: the drive is off from that period on, the shift ends.
    op.mdi("S2500")
    op.wait_shift_running()
    op.mdi("M5")
    op.wait_gear(2500, at_speed=False)
    op.mdi("M3")
    op.wait_gear(2500, at_speed=True)
    op.mdi("G1 X0")

    # An e-stop while the shafts move; after reset the same request shifts again.
    op.mdi("S800")
    op.wait_shift_running()
    op.stop(linuxcnc.STATE_ESTOP, "e-stop")
    op.wait_for("gearbox estop-in", lambda: op.pin("vantor-gearbox.estop-in"))
    op.machine_on()
    op.mdi("M3 S800")
    op.wait_gear(800, at_speed=True)
    op.mdi("G1 Y10")

    # Machine off and on: the spindle stops, the next enable lubricates again.
    op.stop(linuxcnc.STATE_OFF, "machine off")
    op.machine_on()
    op.mdi("M3 S1000")
    op.wait_gear(1000, at_speed=True)
    op.mdi("G1 X5 Y0")
    op.mdi("M5")
    op.wait_for("spindle stop", lambda: op.pin("vantor-gearbox.spindle-stopped"))


# ---- The phases of a gear change ---------------------------------------------------------

# Each phase: the gear to start in, the spindle start, and the S word whose shift passes
# through the phase. 1000 -> 630 coasts from 1000 rpm (long enough to act in); 100 -> 630
# moves the input stage and the backgear, 630 -> 1600 the input stage and the midrange.
Phase = collections.namedtuple("Phase", "gear start request")
PHASES = {
    "coast": Phase(1000, "M3 S1000", "S630"),
    "input-stage-motor": Phase(100, "M3 S100", "S630"),
    "midrange-motor": Phase(630, "M3 S630", "S1600"),
    "reducer-motor": Phase(100, "M3 S100", "S630"),
    "twitch": Phase(100, "M3 S100", "S630"),
    "run-up": Phase(100, "M3 S100", "S630"),
}
PHASE_NAMES = {"coast": "the coast-down", "input-stage-motor": "the input stage motor",
               "midrange-motor": "the midrange motor", "reducer-motor": "the backgear motor",
               "twitch": "the twitch alone", "run-up": "the run-up"}


def into_phase(op, phase):
    op.spindle_start(PHASES[phase].start)
    op.mdi(PHASES[phase].request)
    op.wait_phase(phase)


def phase_case(name, phase, act, then, ends_phase=False):
    """A case that sends one command in a phase of the gear change (act: until the task
    has taken it), and goes on with `then`. A command that ends the phase itself (an
    e-stop) is checked against it just before it is sent, any other once it is taken."""
    def play(op):
        into_phase(op, phase)
        if ends_phase:
            op.confirm(phase)
        act(op)
        if not ends_phase:
            op.confirm(phase)
        then(op)

    return case(name, play, gear=PHASES[phase].gear)


# ---- 1: the spindle's direction changed during a shift -----------------------------------

def reverse(op):
    op.mdi("M4", wait=False)


def feed_at_speed(op):
    op.mdi("G1 X5 F1200")
    op.wait_at_speed()


def forward_in_run_up(op):
    op.wait_phase("run-up")
    op.mdi("M3", wait=False)
    op.confirm("run-up")
    feed_at_speed(op)


def top_speed_forward_from_reverse(op):
    op.spindle_start("M4 S630")
    op.mdi("M3 S4000", wait=False)
    op.mdi("G1 X30 F1200")
    op.wait_at_speed()


# ---- 2: e-stop and machine off during a shift --------------------------------------------

def stopping(state, name):
    def act(op):
        op.stop(state, name, wait=False)

    def then(op):
        op.wait_state(state, name)

    return act, then


STOPS = [(linuxcnc.STATE_ESTOP, "e-stop"), (linuxcnc.STATE_OFF, "machine off")]


# ---- 3: abort, pause and resume during a program's shift ---------------------------------

def abort_in_shift(op):
    op.start_program(program("shifts.ngc"))
    op.wait_for("a shaft motor", lambda: any(op.pin(m) for m in MOTORS))
    op.abort()


def pause_and_resume(pause_at, resume_at):
    def play(op):
        op.start_program(program("shifts.ngc"))
        op.wait_phase(pause_at)
        op.pause()
        op.confirm(pause_at)
        op.wait_phase(resume_at)
        op.resume()
        op.confirm(resume_at)
        op.wait_program_end()

    return play


# ---- 4: jogs during a shift --------------------------------------------------------------

def continuous_jog_in_shift(op):
    op.spindle_start("M3 S100")
    op.mdi("S630")
    op.wait_shift_running()
    op.teleop()
    op.jog(linuxcnc.JOG_CONTINUOUS, False, 0, JOG_SPEED)
    op.confirm("shift")
    op.wait_for("shift over", lambda: not op.shifting())
    op.jog(linuxcnc.JOG_STOP, False, 0)
    op.wait_at_speed()


def incremental_jogs_in_shift(op):
    op.spindle_start("M3 S1000")
    op.mdi("S630")
    op.teleop()
    op.wait_phase("coast")
    op.jog(linuxcnc.JOG_INCREMENT, False, 1, JOG_SPEED, JOG_STEP)
    op.confirm("coast")
    op.wait_phase("input-stage-motor")
    op.jog(linuxcnc.JOG_INCREMENT, False, 1, JOG_SPEED, JOG_STEP)
    op.confirm("input-stage-motor")
    op.wait_for("shift over", lambda: not op.shifting())
    op.wait_at_speed()


def jog_when_shift_begins(op):
    op.spindle_start("M3 S100")
    op.teleop()
    op.jog(linuxcnc.JOG_CONTINUOUS, False, 0, JOG_SPEED)
    op.wait_for("jog under way", lambda: op.pin("motion.jog-is-active"))
    op.command.spindle(linuxcnc.SPINDLE_FORWARD, 630.0, 0)
    op.taken("spindle 630 rpm")
    op.note("spindle 630 rpm at " + op.pins_text())
    op.wait_shift_running()
    op.wait_for("shift over", lambda: not op.shifting())
    op.wait_at_speed()
    op.jog(linuxcnc.JOG_STOP, False, 0)


# ---- 5, 7: programs ----------------------------------------------------------------------

def running(name):
    def play(op):
        op.run_program(program(name))

    return play


# ---- 6: odd speeds -----------------------------------------------------------------------

def odd_speed(line, told):
    """A cut of two seconds: long enough for a spindle that runs past its range to show it.
    The S word past a limit is told once, with the speed it runs at."""
    def play(op):
        op.mdi(line)
        op.mdi("G1 X40 F1200")
        op.mdi("M5")
        op.drain_errors()
        clamps = [m for m in op.messages() if m.startswith(CLAMP_MESSAGE)]
        if clamps != [told]:
            raise Stuck("the clamp told %r, not %r" % (clamps, [told]))

    return play


# ---- 8: a random program -----------------------------------------------------------------

def random_program(seed, steps=RANDOM_STEPS):
    """G-code of random S words (0 to 5000, 0 and fractions among them), M3/M4/M5 and
    feed moves, the same for the same seed."""
    rng = random.Random(seed)
    speeds = [0, round(rng.uniform(0, 5000), 3)]
    lines = ["; Random spindle words and moves, seed %d." % seed, "G21 G90 G94 G17 F1200",
             "M3 S%g" % rng.choice([100, 630, 1600])]
    for _ in range(steps):
        what = rng.random()
        if what < 0.4:
            if speeds:
                speed = speeds.pop(0)
            else:
                speed = rng.choice([rng.randint(0, 5000), round(rng.uniform(0, 5000), 3),
                                    round(rng.uniform(0, 150), 3)])
            lines.append("S%s" % speed)
        elif what < 0.6:
            lines.append(rng.choice(["M3", "M4", "M5"]))
        else:
            lines.append("G1 X%.3f Y%.3f F%d" % (rng.uniform(-20, 20), rng.uniform(-20, 20),
                                                 rng.choice([600, 1200, 2400])))
    return "\n".join(lines + ["M5", "M2"]) + "\n"


def random_run(op):
    seed = int(os.environ.get("MACHINE_TEST_SEED", RANDOM_SEED))
    path = os.path.join(os.environ["MACHINE_TEST_WORK"], "random-%d.ngc" % seed)
    text = random_program(seed)
    with open(path, "w") as out:
        out.write(text)
    op.note("random program of seed %d: %s" % (seed, path))
    op.run_program(path, timeout=RANDOM_PROGRAM_TIMEOUT_S)


# ---- 9, 10: faults only the watchdog catches ---------------------------------------------

# Each shaft's motor phase and the plant's fault that sticks its sensors.
STUCK_SHAFTS = [("input-stage-motor", "input-stage"), ("midrange-motor", "midrange"),
                ("reducer-motor", "backgear")]


def stuck_sensors(phase, shaft):
    def play(op):
        into_phase(op, phase)
        op.set_pin("plant-gearbox.%s-stuck" % shaft, 1)
        op.note("%s sensors stuck at %s" % (shaft, op.pins_text()))
        op.wait_watchdog(op.watchdog_limit("motor"))

    return play


def spindle_turns_in_shift(op):
    """The twitch turns the spindle past its standstill sensor while a shaft moves: the
    gearbox's own e-stop request, through the latch."""
    into_phase(op, "input-stage-motor")
    op.set_pin("plant-spindle.twitch-speed", RUNAWAY_TWITCH_SPEED)
    op.note("twitch at %g rpm at %s" % (RUNAWAY_TWITCH_SPEED, op.pins_text()))
    op.wait_watchdog(op.watchdog_limit("motor"))


def endless_coast(op):
    op.spindle_start("M3 S1000")
    op.set_pin("plant-spindle.coast", 0)
    op.mdi("S630")
    op.wait_for("stop request", lambda: op.pin("vantor-gearbox.stop-spindle"))
    op.wait_watchdog(op.watchdog_limit("shift"))


# ---- 11 to 17: no lock, and no start by itself ------------------------------------------

def shaft_between_sensors(op, phase):
    """The shaft that `phase` moves has left its sensor: none of its three reads it."""
    shaft = {"input-stage-motor": "input-stage", "midrange-motor": "midrange",
             "reducer-motor": "backgear"}[phase]
    return op.pin("vantor-gearbox." + phase) and not any(
        op.pin("plant-gearbox.%s-%s" % (shaft, side)) for side in ("left", "center", "right"))


def estop_then_old_gear(phase):
    """An e-stop while a shaft stands between its sensors; after reset and machine on the
    old gear's speed is asked for again: the gearbox shifts and the spindle starts."""
    def play(op):
        old = PHASES[phase].gear
        into_phase(op, phase)
        op.wait_for("the shaft between its sensors", lambda: shaft_between_sensors(op, phase))
        op.stop(linuxcnc.STATE_ESTOP, "e-stop")
        op.machine_on()
        op.mdi("M3 S%d" % old)
        op.wait_gear(old, at_speed=True)
        op.wait_at_speed()
        op.mdi("G1 X5 F1200")

    return play


def pressure_back_starts_nothing(op):
    """No oil pressure in time: the pump stops, M3 and a G1 wait; when the pressure switch
    closes later, nothing starts until M5 and M3 again."""
    op.set_pin("plant-lube.rise-time", 1000)
    op.stop(linuxcnc.STATE_OFF, "machine off")
    op.machine_on()
    op.wait_for("the lubrication fault", lambda: op.pin("lube-fault"),
                op.watchdog_limit("pump"))
    op.mdi("M3 S100")
    op.mdi("G1 X5 F600", wait=False)
    op.nothing_starts("M3 and G1 in the lubrication hold")
    op.force_pressure()
    op.wait_for("lubrication done", lambda: op.pin("lubrication-ostrel.last-machine-enable"))
    op.nothing_starts("the pressure came back")
    op.abort()
    op.mdi("M5")
    op.spindle_start("M3 S100")
    op.mdi("G1 X5 F600")


def neutral_estop_then_on(op):
    """An e-stop while a neutral shift moves the backgear: machine on starts no motor; the
    neutral request must be given anew, and then shifts."""
    op.mdi("M64 P0")
    op.wait_for("the backgear motor", lambda: op.pin("vantor-gearbox.reducer-motor"))
    op.stop(linuxcnc.STATE_ESTOP, "e-stop")
    op.machine_on()
    op.nothing_starts("machine on with the neutral request held")
    op.mdi("M65 P0")
    op.mdi("M64 P0")
    op.wait_gear(0, at_speed=False)
    op.mdi("M65 P0")


def reverse_feed_then_forward_new_speed(op):
    """M4 with the axes moving (a jog), then M3 and a new S 20 ms apart: the reversing
    spindle passes 0 rpm with the drive held; no e-stop, the new gear at speed."""
    op.spindle_start("M4 S100")
    op.teleop()
    op.jog(linuxcnc.JOG_CONTINUOUS, False, 0, JOG_SPEED)
    op.wait_for("jog under way", lambda: op.pin("motion.jog-is-active"))
    op.command.spindle(linuxcnc.SPINDLE_FORWARD, 100.0, 0)
    time.sleep(0.02)
    op.command.spindle(linuxcnc.SPINDLE_FORWARD, 800.0, 0)
    op.taken("spindle forward 800 rpm")
    op.note("M3 then S800 at " + op.pins_text())
    op.wait_gear(800, at_speed=True)
    op.wait_at_speed()
    op.jog(linuxcnc.JOG_STOP, False, 0)
    if op.pin("estop-latch.fault-out"):
        raise Stuck("e-stop in a reversal and shift")


def neutral_first(op):
    """M64 P0 with the spindle never started since power-up (and, when played later, with
    any last request): a shift into neutral."""
    op.mdi("M64 P0")
    op.wait_gear(0, at_speed=False)
    op.mdi("M65 P0")


def override_zero_stops_the_feed(level):
    """The spindle override taken down to `level` while a cut runs, and back: the feed
    stops while the spindle is not at its speed, and goes on once it is."""
    def play(op):
        op.spindle_start("M3 S630")
        op.mdi("G1 X40 F600", wait=False)
        op.wait_for("the cut under way", lambda: op.pin("motion.current-vel") > 0)
        op.component["spindle-override"] = level
        op.command.spindleoverride(level)
        op.taken("spindle override %g" % level)
        op.note("spindle override %g at %s" % (level, op.pins_text()))
        time.sleep(OVERRIDE_LOW_S)
        op.command.spindleoverride(1.0)
        op.taken("spindle override 1")
        op.component["spindle-override"] = 1.0
        op.note("spindle override 1 at " + op.pins_text())
        op.wait_for("end of the cut", op.motion_done, PROGRAM_TIMEOUT_S)
        op.mdi("M5")

    return play


def pump_stops_after_its_limit(op):
    """No oil pressure: the pump stops at the lubrication's time limit and stays off until
    machine off and on, which pumps again."""
    op.set_pin("plant-lube.rise-time", 1000)
    op.stop(linuxcnc.STATE_OFF, "machine off")
    op.machine_on()
    op.wait_for("the lubrication fault", lambda: op.pin("lube-fault"),
                op.watchdog_limit("pump"))
    op.wait_for("the pump stopped", lambda: not op.pin("lube-pump"), WATCHDOG_MARGIN_S)
    end = time.monotonic() + NOTHING_STARTS_S
    while time.monotonic() < end:
        if op.pin("lube-pump"):
            raise Stuck("the pump ran again after its fault")
        time.sleep(0.002)
    op.set_pin("plant-lube.rise-time", PLANT_LUBE_RISE)
    op.stop(linuxcnc.STATE_OFF, "machine off")
    op.machine_on()
    op.wait_for("lubrication done", lambda: op.pin("lubrication-ostrel.last-machine-enable"))


SCENARIOS = [
    Scenario(0, "routine program and MDI", [
        case("program.ngc, neutral, M5, e-stop, off", routine),
    ]),
    Scenario(1, "direction changed in a shift", [
        phase_case("M4 in " + PHASE_NAMES[p], p, reverse, feed_at_speed)
        for p in ("coast", "input-stage-motor", "twitch", "run-up")
    ] + [
        phase_case("M4 with the input stage motor, M3 in the run-up", "input-stage-motor",
                   reverse, forward_in_run_up),
        case("M3 S4000 and G1 X30 while in M4", top_speed_forward_from_reverse, gear=630),
    ]),
    Scenario(2, "e-stop and machine off in a shift", [
        phase_case("%s in %s" % (name, PHASE_NAMES[p]), p, *stopping(state, name),
                   ends_phase=True)
        for p in PHASES for state, name in STOPS
    ]),
    Scenario(3, "abort, pause and resume in a shift", [
        case("abort with a shaft motor on", abort_in_shift, gear=1000),
        case("pause in the coast-down, resume with a motor on",
             pause_and_resume("coast", "input-stage-motor"), gear=1000),
        case("pause with a motor on, resume in the run-up",
             pause_and_resume("input-stage-motor", "run-up"), gear=1000),
    ]),
    Scenario(4, "jogs in a shift", [
        case("continuous jog in a shift", continuous_jog_in_shift, tolerate=JOG_MESSAGES),
        case("incremental jogs in the coast-down and with a motor on",
             incremental_jogs_in_shift, gear=1000, tolerate=JOG_MESSAGES),
        case("a jog under way when a shift begins", jog_when_shift_begins,
             tolerate=JOG_MESSAGES),
    ]),
    Scenario(5, "S words in feed moves, constant surface speed", [
        case("S words in a G1 chain", running("feed_chain_speeds.ngc")),
        case("G96 across gear boundaries", running("surface_speed.ngc")),
    ]),
    Scenario(6, "odd speeds", [
        case("M3 S%s" % word, odd_speed("M3 S%s" % word, "Spindle: S%s %s rpm, the machine's %s."
                                        % (word, runs_at, limit)), tolerate=(CLAMP_MESSAGE,))
        for word, runs_at, limit in (("0.001", "raised to 50", "minimum"),
                                     ("20", "raised to 50", "minimum"),
                                     ("99999", "limited to 4000", "maximum"))
    ]),
    Scenario(7, "spindle words on consecutive lines", [
        case("consecutive_spindle_words.ngc", running("consecutive_spindle_words.ngc")),
    ]),
    Scenario(8, "random program", [case("random program", random_run,
                                        tolerate=(CLAMP_MESSAGE,))]),
    Scenario(9, "stuck shaft sensors", [
        case("%s sensors stuck with its motor on" % shaft,
             stuck_sensors(phase, shaft), gear=PHASES[phase].gear,
             tolerate=(WATCHDOG_MESSAGE,), watchdog=True)
        for phase, shaft in STUCK_SHAFTS
    ] + [
        case("the spindle turns while a shaft moves", spindle_turns_in_shift,
             tolerate=(WATCHDOG_MESSAGE, GEARBOX_FATAL), watchdog=True),
    ]),
    Scenario(10, "spindle that never stops", [
        case("no run-down before a shift", endless_coast, gear=1000,
             tolerate=(WATCHDOG_MESSAGE,), watchdog=True),
    ]),
    Scenario(12, "e-stop in a shift, then the old gear's speed", [
        case("e-stop with %s between its sensors" % PHASE_NAMES[phase],
             estop_then_old_gear(phase), gear=PHASES[phase].gear)
        for phase in ("input-stage-motor", "midrange-motor", "reducer-motor")
    ]),
    Scenario(13, "no start by itself", [
        case("pressure back after a lubrication fault", pressure_back_starts_nothing,
             tolerate=OPERATOR_NOTICES),
        case("machine on after an e-stop in a neutral shift", neutral_estop_then_on,
             tolerate=OPERATOR_NOTICES),
    ]),
    Scenario(14, "M4 with a feed, then M3 and a new S at once", [
        case("M4 S100 and a jog, M3 and S800 20 ms apart",
             reverse_feed_then_forward_new_speed, tolerate=JOG_MESSAGES),
    ]),
    Scenario(15, "spindle override in a cut", [
        case("override %g %% in a cut" % (100 * level), override_zero_stops_the_feed(level),
             gear=630) for level in (0.0, 0.5)
    ]),
    Scenario(16, "lubrication without pressure", [
        case("the pump stops at its time limit", pump_stops_after_its_limit,
             tolerate=OPERATOR_NOTICES),
    ]),
]
# Played first when every scenario is: its gearbox has taken no request since power-up.
SCENARIOS.insert(0, Scenario(11, "M64 P0 right after power-up", [
    case("M64 P0 before any spindle start", neutral_first),
]))


if VARIANT == "card":
    SCENARIOS = card_scenarios.scenarios(sys.modules[__name__])


def selected_scenarios(text):
    """The scenarios a list such as "0,3-5" names; all of them for an empty list."""
    numbers = recording.scenario_numbers(text)
    if numbers is None:
        return SCENARIOS
    return [s for n in numbers for s in SCENARIOS if s.number == n]


def main():
    # LinuxCNC starts the display as DISPLAY -ini INI_FILE.
    ini_path = os.environ.get("INI_FILE_NAME") or sys.argv[sys.argv.index("-ini") + 1]
    op = Operator(os.environ["MACHINE_TEST_RESULT"], os.environ["MACHINE_TEST_REPORT"], ini_path)
    failed = None
    try:
        op.wait_started()
        op.note("LinuxCNC up")
        scenarios = selected_scenarios(os.environ.get("MACHINE_TEST_SCENARIOS", ""))
        op.report["selected"] = [s.number for s in scenarios]
        # A scenario that starts from power-up is played before the first machine on.
        if scenarios and scenarios[0].cases[0].gear is None:
            op.play_scenario(scenarios.pop(0))
        op.restoring = True
        op.machine_on()
        op.restoring = False
        for scenario in scenarios:
            op.play_scenario(scenario)
        op.component["scenario"] = -1
    except (Stuck, Broken, linuxcnc.error) as failure:
        failed = str(failure)
        op.note("FAIL: %s" % failure)
        op.note("controller: %s" % op.snapshot())
    cases = [c for s in op.report["scenarios"] for c in s["cases"]]
    if failed is None and any(c["status"] != "done" for c in cases):
        failed = "%d of %d cases failed" % (sum(c["status"] != "done" for c in cases), len(cases))
    op.report["status"] = "PASS" if failed is None else "FAIL: " + failed
    op.report["estop_messages"] = op.estop_messages
    op.write_report()
    op.note("e-stop messages: %d" % op.estop_messages)
    op.note("PASS" if failed is None else "FAIL: " + failed)
    return 0 if failed is None else 1


if __name__ == "__main__":
    sys.exit(main())
