#!/usr/bin/python3
"""The display program of the machine test: LinuxCNC starts it in place of a GUI (the
INI's DISPLAY) and shuts down when it exits. It plays the operator: e-stop reset,
machine on, home, the G-code program in AUTO, then MDI lines timed against the
gearbox's pins (M5 and an e-stop during a shift), a machine off and on. What it did and
whether every step finished goes to the file named by MACHINE_TEST_RESULT; the checks
on the recording are made afterwards by the test runner.

Debian's own Python runs it (the linuxcnc and hal modules are built for it).
"""
import os
import sys
import time

import hal
import linuxcnc

STEP_TIMEOUT_S = 15.0
START_TIMEOUT_S = 20.0
# How long the operator leaves the gearbox in neutral before clearing the request.
NEUTRAL_HOLD_S = 0.2
# The gearbox prints this at every rising edge of its estop-in, power-up included; it
# reaches the operator's error channel like any other realtime message.
ESTOP_MESSAGE = "vantor_gearbox: EMERGENCY STOP condition detected!"


class Stuck(Exception):
    pass


class Operator:
    def __init__(self, result_path):
        self.result = open(result_path, "w", buffering=1)
        self.stat = linuxcnc.stat()
        self.command = linuxcnc.command()
        self.errors = linuxcnc.error_channel()
        self.t0 = time.monotonic()
        self.estop_messages = 0
        self.other_errors = []
        # A component of our own, so that the hal module may read pins.
        self.component = hal.component("gcode-test-display")
        self.component.ready()

    def note(self, text):
        self.result.write("%7.3f s  %s\n" % (time.monotonic() - self.t0, text))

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

    def pin(self, name):
        return hal.get_value(name)

    def drain_errors(self):
        while True:
            message = self.errors.poll()
            if not message:
                return
            text = message[1].strip()
            if text == ESTOP_MESSAGE:
                self.estop_messages += 1
            else:
                self.other_errors.append(text)
                self.note("error: " + text)

    def wait_for(self, what, predicate, timeout=STEP_TIMEOUT_S):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.stat.poll()
            self.drain_errors()
            if self.other_errors:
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

    def complete(self, what):
        if self.command.wait_complete(STEP_TIMEOUT_S) == -1:
            raise Stuck("%s not acknowledged within %.0f s" % (what, STEP_TIMEOUT_S))

    def set_state(self, state, name):
        # The task reports a machine switched off as out of e-stop, not as off.
        wanted = {linuxcnc.STATE_OFF: (linuxcnc.STATE_OFF, linuxcnc.STATE_ESTOP_RESET)}.get(
            state, (state,))
        self.command.state(state)
        self.complete(name)
        self.wait_for("task state " + name, lambda: self.stat.task_state in wanted)
        self.note(name)

    def set_mode(self, mode):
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

    def interpreter_idle(self):
        return (self.stat.interp_state == linuxcnc.INTERP_IDLE
                and self.stat.exec_state == linuxcnc.EXEC_DONE)

    def mdi(self, line, wait=True):
        self.set_mode(linuxcnc.MODE_MDI)
        self.command.mdi(line)
        self.complete("MDI " + line)
        self.note("MDI " + line)
        if wait:
            self.wait_for("end of MDI " + line, self.interpreter_idle)

    def run_program(self, path):
        self.set_mode(linuxcnc.MODE_AUTO)
        self.command.program_open(path)
        self.complete("program open")
        self.command.auto(linuxcnc.AUTO_RUN, 0)
        self.note("AUTO " + os.path.basename(path))
        self.wait_for("program end", self.interpreter_idle, timeout=20.0)
        self.note("program done")

    def gear_engaged(self, rpm):
        return (self.pin("vantor-gearbox.spindle-speed-out") == rpm
                and not self.pin("vantor-gearbox.start-gear-shift"))

    def wait_gear(self, rpm, at_speed):
        self.wait_for("gear %g" % rpm, lambda: self.gear_engaged(rpm))
        if at_speed:
            self.wait_for("at-speed in gear %g" % rpm,
                          lambda: self.pin("vantor-gearbox.spindle-at-speed"))
        self.note("in gear %g" % rpm)

    def wait_shift_running(self):
        self.wait_for("shift", lambda: self.pin("vantor-gearbox.start-gear-shift"))


def play(op, program):
    op.wait_started()
    op.note("LinuxCNC up")
    op.set_state(linuxcnc.STATE_ESTOP_RESET, "e-stop reset")
    op.set_state(linuxcnc.STATE_ON, "machine on")
    op.home()

    # Spindle start in the engaged gear, moves, shifts, reversal.
    op.run_program(program)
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
    op.set_state(linuxcnc.STATE_ESTOP, "e-stop")
    op.wait_for("gearbox estop-in", lambda: op.pin("vantor-gearbox.estop-in"))
    op.set_state(linuxcnc.STATE_ESTOP_RESET, "e-stop reset")
    op.set_state(linuxcnc.STATE_ON, "machine on")
    if not all(op.stat.homed[j] for j in range(op.stat.joints)):
        op.home()
    op.mdi("M3 S800")
    op.wait_gear(800, at_speed=True)
    op.mdi("G1 Y10")

    # Machine off and on: the spindle stops, the next enable lubricates again.
    op.set_state(linuxcnc.STATE_OFF, "machine off")
    op.set_state(linuxcnc.STATE_ON, "machine on")
    op.mdi("M3 S1000")
    op.wait_gear(1000, at_speed=True)
    op.mdi("G1 X5 Y0")
    op.mdi("M5")
    op.wait_for("spindle stop", lambda: op.pin("vantor-gearbox.spindle-stopped"))
    op.drain_errors()


def main():
    op = Operator(os.environ["MACHINE_TEST_RESULT"])
    try:
        play(op, os.environ["MACHINE_TEST_PROGRAM"])
        if op.other_errors:
            raise Stuck("operator messages: " + "; ".join(op.other_errors))
        op.note("e-stop messages: %d" % op.estop_messages)
        op.note("PASS")
        return 0
    except (Stuck, linuxcnc.error) as failure:
        op.note("FAIL: %s" % failure)
        op.note("controller: %s" % op.snapshot())
        return 1


if __name__ == "__main__":
    sys.exit(main())
