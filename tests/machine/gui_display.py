#!/usr/bin/python3
"""The display program of the GUI test: LinuxCNC starts it in place of AXIS (the INI's
DISPLAY), and it starts AXIS itself with the same arguments, then plays the operator
through AXIS's remote interfaces (axis-remote, the linuxcnc module): e-stop reset and
machine on, a program with gear changes, a stuck shaft, a lubrication pump that never
reaches pressure, machine off. At each step it reads the gearbox panel's pins (the
PyVCP widgets' pins), checks them against the machine's own signals and against what the
step must show, and takes a screenshot of the X display. The messages AXIS shows come
from the test's AXIS hook (gui_axis_hook.py), one per line in GUI_TEST_MESSAGES.

Environment: GUI_TEST_DISPLAY (the X display), GUI_TEST_REPORT (JSON report), GUI_TEST_SHOTS (screenshot folder),
GUI_TEST_MESSAGES, GUI_TEST_PROGRAM (the G-code file). Exit status 0 when every check
holds. Debian's own Python runs it (the linuxcnc and hal modules are built for it).
"""
import json
import os
import subprocess
import sys
import time

import hal
import linuxcnc
from PIL import ImageGrab

STEP_TIMEOUT_S = 20.0
# The pyvcp panel and AXIS redraw every 100 ms; a screenshot waits two of those.
REDRAW_S = 0.2
# The spindle's run-down in the plant, rpm/s: slower than the test's usual, so that the
# wait for the spindle to stop lasts long enough to be seen.
PLANT_COAST = 400.0
HOME_GEAR = 100
MARGIN_S = 5.0

# The words of pyvcp.state and pyvcp.state-more (one of them blank), the line of the
# shaft that shows no gear and the detail line, by number (gearbox-panel.hal).
STATES = ["MACHINE OFF", "IN GEAR", "RUNNING UP", "SHIFTING", "SPINDLE STOPPING", ""]
MORE_STATES = ["", "FAULT: E-STOP", "NO GEAR"]
NO_GEAR = ["", "backgear shaft between sensors", "midrange shaft between sensors",
           "input stage shaft between sensors", "sensors show no gear"]
DETAILS = ["", "input stage shaft moves", "midrange shaft moves", "backgear shaft moves",
           "spindle held: no oil pressure", "spindle waits: give M5, then M3"]
DIRECTIONS = ["stopped", "CW", "CCW", "coasting", ""]
# What the gearbox is asked for, the limit that cut it, and the gear that gives with the
# cause of a change no S word asked for and whether it is held.
SPEED_LIMITS = ["", "max.", "min."]
GEAR_CAUSES = ["Gear for it", "Override: shift to", "G96: shift to"]
GEAR_WAITS = ["", "rpm", "at M3/M6"]
HOLD_SETTING = "vantor-interlock.hold-override-shift"
# The largest window the panel may make AXIS: the screen.
SCREEN = (1024, 768)
# How far the shown speed may trail the plant's, rpm (the panel redraws every 100 ms).
SPEED_SHOWN_WITHIN = 150.0
# Each shaft: its name on the panel and in the plant, its motor pin and the stem of the
# gearbox module's sensor pins.
SHAFTS = [("input-stage", "input-stage-motor", "input"),
          ("midrange", "midrange-motor", "middle"),
          ("backgear", "reducer-motor", "reducer")]

# Each lamp or number of the panel and the machine's pin it must show.
LAMPS = {
    "speed-requested": "vantor-interlock.speed-limited",
    "speed-request-gear": "vantor-interlock.request-gear-rpm",
    "spindle-stopped.disable": "vantor-interlock.machine-off",
    "speed-gear": "vantor-interlock.sensed-gear-rpm",
    "shift-pending": "vantor-interlock.shift-pending",
    "spindle-stopped": "plant-spindle.stopped",
    "twitch-cw": "vantor-gearbox.twitch-cw",
    "twitch-ccw": "vantor-gearbox.twitch-ccw",
    "motor-slow": "vantor-gearbox.motor-lowspeed",
    "lube-pumping": "vantor-interlock.lube-pump",
    "lube-done": "lubrication-ostrel.last-machine-enable",
    "lube-fault": "vantor-interlock.lube-fault",
    "lube-held": "vantor-interlock.lube-hold",
    "fault-gearbox": "vantor-interlock.fault-gearbox-seen",
    "fault-motor-time": "vantor-interlock.fault-motor-time-seen",
    "fault-shift-time": "vantor-interlock.fault-shift-time-seen",
    "estop": "estop-latch.fault-out",
}
for _panel, _motor, _sensors in SHAFTS:
    for _side in ("left", "center", "right"):
        LAMPS["%s-%s" % (_panel, _side)] = "vantor-gearbox.%s-%s" % (_sensors, _side)


class Failed(Exception):
    pass


class Operator:
    def __init__(self, ini_path):
        self.ini_path = ini_path
        self.ini = linuxcnc.ini(ini_path)
        self.stat = linuxcnc.stat()
        self.command = linuxcnc.command()
        self.shots = os.environ["GUI_TEST_SHOTS"]
        self.messages_path = os.environ["GUI_TEST_MESSAGES"]
        self.report = {"steps": [], "status": "running"}
        self.step = None
        self.t0 = time.monotonic()
        self.component = hal.component("gui-test")
        self.component.ready()

    # ---- Pins, status, messages ----------------------------------------------------------

    def pin(self, name):
        return hal.get_value(name)

    def set_pin(self, name, value):
        hal.set_p(name, str(value))

    def messages(self):
        """The messages AXIS has shown so far, in order."""
        if not os.path.exists(self.messages_path):
            return []
        with open(self.messages_path) as shown:
            return [line.rstrip("\n") for line in shown if line.strip()]

    def wait_for(self, what, predicate, timeout=STEP_TIMEOUT_S):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.stat.poll()
            if predicate():
                return
            time.sleep(0.002)
        raise Failed("no %s within %.0f s (%s)" % (what, timeout, self.pins_text()))

    def pins_text(self):
        return "state %r, gear %g, request %g, %.0f rpm" % (
            self.shown_state(), self.pin("vantor-gearbox.spindle-speed-out"),
            self.pin("vantor-gearbox.spindle-speed-in-abs"), self.pin("plant-spindle.speed"))

    def complete(self, what):
        if self.command.wait_complete(STEP_TIMEOUT_S) == -1:
            raise Failed("%s not acknowledged" % what)

    def set_state(self, state, what):
        self.command.state(state)
        self.complete(what)
        # The task reports a machine switched off as in e-stop reset.
        reached = (linuxcnc.STATE_OFF, linuxcnc.STATE_ESTOP_RESET) \
            if state == linuxcnc.STATE_OFF else (state,)
        self.wait_for(what, lambda: self.stat.task_state in reached)

    def set_mode(self, mode):
        self.stat.poll()
        if self.stat.task_mode != mode:
            self.command.mode(mode)
            self.complete("mode %d" % mode)

    def machine_on(self):
        self.set_state(linuxcnc.STATE_ESTOP_RESET, "e-stop reset")
        self.set_state(linuxcnc.STATE_ON, "machine on")
        if not all(self.stat.homed[j] for j in range(self.stat.joints)):
            self.set_mode(linuxcnc.MODE_MANUAL)
            self.command.home(-1)
            self.complete("home")
            self.wait_for("homing", lambda: all(self.stat.homed[j]
                                                for j in range(self.stat.joints)))

    def mdi(self, line):
        self.set_mode(linuxcnc.MODE_MDI)
        self.command.mdi(line)
        self.complete("MDI " + line)

    def place_gear(self, rpm):
        """The plant's shafts into a gear, through another, so that the plant sees its
        place-gear input change whatever it was."""
        for gear in (4000 if rpm != 4000 else 630, rpm):
            self.set_pin("plant-gearbox.place-gear", gear)
            self.wait_for("gear %g placed" % gear,
                          lambda: self.pin("vantor-gearbox.spindle-speed-out") == gear)

    # ---- The panel -----------------------------------------------------------------------

    def legend(self, name, count):
        lit = [i for i in range(count) if self.pin("pyvcp.%s.legend%d" % (name, i))]
        return lit[0] if len(lit) == 1 else lit

    def word(self, name, words):
        number = self.legend(name, len(words))
        return words[number] if isinstance(number, int) else "%s lit: %s" % (name, number)

    def shown_state(self):
        return self.word("state", STATES) or self.word("state-more", MORE_STATES)

    def shown_no_gear(self):
        return self.word("no-gear", NO_GEAR)

    def expected_no_gear(self):
        if not self.pin("vantor-interlock.no-gear"):
            return ""
        for number, shaft in ((1, "backgear"), (2, "midrange"), (3, "input-stage")):
            if self.pin("vantor-interlock.%s-between" % shaft):
                return NO_GEAR[number]
        return NO_GEAR[4]

    def expected_direction(self):
        # With the machine off the drive's relays say nothing (its power may be off).
        if self.pin("vantor-interlock.machine-off"):
            return ""
        if self.pin("plant-spindle.stopped"):
            return "stopped"
        if self.pin("vantor-interlock.drive-fwd"):
            return "CW"
        return "CCW" if self.pin("vantor-interlock.drive-rev") else "coasting"

    def expected_speed_words(self):
        """The limit, the cause and the wait words the interlock's pins call for."""
        limit = 1 if self.pin("vantor-interlock.request-at-max") else \
            2 if self.pin("vantor-interlock.request-at-min") else 0
        unasked = self.pin("vantor-interlock.shift-unasked")
        held = self.pin("vantor-interlock.shift-held")
        cause = 0 if not (unasked or held) else \
            1 if self.pin("vantor-interlock.by-override") else 2
        wait = 2 if held else 1 if unasked else 0
        return SPEED_LIMITS[limit], GEAR_CAUSES[cause], GEAR_WAITS[wait]

    def shown_speed_words(self):
        return (self.word("speed-limit", SPEED_LIMITS), self.word("gear-cause", GEAR_CAUSES),
                self.word("gear-wait", GEAR_WAITS))

    def shown_detail(self):
        number = self.legend("detail", len(DETAILS))
        return DETAILS[number] if isinstance(number, int) else "lit: %s" % number

    def panel_mismatches(self):
        """Each panel pin that does not show what its machine pin says."""
        wrong = []
        for panel, machine in LAMPS.items():
            if self.pin("pyvcp." + panel) != self.pin(machine):
                wrong.append("%s %s, %s %s" % (panel, self.pin("pyvcp." + panel), machine,
                                               self.pin(machine)))
        if self.shown_no_gear() != self.expected_no_gear():
            wrong.append("no-gear line %r, not %r" % (self.shown_no_gear(),
                                                     self.expected_no_gear()))
        if (self.shown_state() == "NO GEAR") != bool(self.pin("vantor-interlock.no-gear")) \
                and self.shown_state() in ("IN GEAR", "RUNNING UP", "NO GEAR"):
            wrong.append("state %r with no-gear %s" % (self.shown_state(),
                                                       self.pin("vantor-interlock.no-gear")))
        if self.shown_speed_words() != self.expected_speed_words():
            wrong.append("speed words %r, not %r" % (self.shown_speed_words(),
                                                     self.expected_speed_words()))
        if self.word("direction", DIRECTIONS) != self.expected_direction():
            wrong.append("direction %r, not %r" % (self.word("direction", DIRECTIONS),
                                                    self.expected_direction()))
        # The simulator measures the speed: shown as turning, not commanded.
        if self.word("speed-kind", ["Commanded", "Turning"]) != "Turning":
            wrong.append("speed shown as %r" % self.word("speed-kind", ["Commanded", "Turning"]))
        if abs(self.pin("pyvcp.speed-actual") - abs(self.pin("plant-spindle.speed"))) \
                > SPEED_SHOWN_WITHIN:
            wrong.append("speed %g shown, the plant's %g" % (self.pin("pyvcp.speed-actual"),
                                                            self.pin("plant-spindle.speed")))
        at_speed = self.pin("spindle.0.at-speed") and self.pin("spindle.0.on")
        if self.pin("pyvcp.at-speed") != at_speed:
            wrong.append("at-speed lamp not %s" % at_speed)
        leftward = self.pin("vantor-gearbox.reverse-direction")
        for panel, motor, _ in SHAFTS:
            on = self.pin("vantor-gearbox." + motor)
            for side, lit in (("left", on and leftward), ("right", on and not leftward)):
                if self.pin("pyvcp.%s-motor-%s" % (panel, side)) != lit:
                    wrong.append("%s-motor-%s not %s (motor %s, toward left %s)" %
                                 (panel, side, lit, on, leftward))
        return wrong

    def check_panel(self, state, detail=None, lamps=(), no_gear=None, speed_words=None):
        """The panel shows `state` (unless None; and `detail`, `speed_words` and each of
        `lamps` lit), and every lamp
        what the machine's pin says; the pins change every millisecond, so a reading is
        taken again a few times before it counts as wrong."""
        for attempt in range(20):
            wrong = self.panel_mismatches()
            if state is not None and self.shown_state() != state:
                wrong.append("state shows %r, not %r" % (self.shown_state(), state))
            if no_gear is not None and self.shown_no_gear() != no_gear:
                wrong.append("no-gear line %r, not %r" % (self.shown_no_gear(), no_gear))
            if speed_words is not None and self.shown_speed_words() != speed_words:
                wrong.append("speed words %r, not %r" % (self.shown_speed_words(), speed_words))
            if detail is not None and self.shown_detail() != detail:
                wrong.append("detail shows %r, not %r" % (self.shown_detail(), detail))
            wrong += ["lamp %s is off" % lamp for lamp in lamps if not self.pin("pyvcp." + lamp)]
            if not wrong:
                return
            time.sleep(0.005)
        raise Failed("panel: " + "; ".join(wrong))

    def screenshot(self, name):
        time.sleep(REDRAW_S)
        path = os.path.join(self.shots, name + ".png")
        image = ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).convert("RGB")
        # AXIS's window only, without the empty screen around it.
        image = image.crop(image.convert("L").point(lambda v: 255 if v else 0).getbbox())
        image.quantize(colors=64).save(path, optimize=True)
        self.step["screenshot"] = path
        self.step["shows"] = {"state": self.shown_state(), "no gear": self.shown_no_gear(),
                              "detail": self.shown_detail(),
                              "speed words": self.shown_speed_words()}

    # ---- Steps ---------------------------------------------------------------------------

    def play(self, name, action):
        self.step = {"name": name, "status": "running", "messages_before": len(self.messages()),
                     "started": round(time.monotonic() - self.t0, 3)}
        self.report["steps"].append(self.step)
        try:
            action(self)
            self.step["status"] = "done"
        except (Failed, linuxcnc.error) as failure:
            self.step["status"] = "FAIL: %s" % failure
        self.step["new_messages"] = self.messages()[self.step["messages_before"]:]
        self.step["seconds"] = round(time.monotonic() - self.t0 - self.step["started"], 3)
        self.write_report()
        return self.step["status"] == "done"

    def expect_messages(self, starts):
        """Exactly one new message for each text start in `starts`, in that order."""
        wanted = list(starts)
        self.wait_for("message %r in AXIS" % wanted,
                      lambda: len(self.messages()) - self.step["messages_before"] >= len(wanted),
                      timeout=5.0)
        time.sleep(0.5)
        new = self.messages()[self.step["messages_before"]:]
        if len(new) != len(wanted) or any(not m.startswith(w) for m, w in zip(new, wanted)):
            raise Failed("AXIS shows %r, expected one message each starting %r" % (new, wanted))

    def write_report(self):
        path = os.environ["GUI_TEST_REPORT"]
        with open(path + ".new", "w") as out:
            json.dump(self.report, out, indent=1)
        os.replace(path + ".new", path)


def limit(op, section, key):
    return float(op.ini.find(section, key)) + MARGIN_S


def power_up(op):
    # The panel's HAL file ends with the e-stop lamp's net: on at power-up once it ran.
    op.wait_for("gearbox panel wired", lambda: hal.component_exists("pyvcp") and
                hal.component_is_ready("pyvcp") and op.pin("pyvcp.estop"), 30.0)
    # The zero-speed lamp greyed and no direction: the drive's relays say nothing yet.
    op.check_panel("MACHINE OFF", lamps=["estop", "spindle-stopped.disable"])
    if op.word("direction", DIRECTIONS) != "":
        raise Failed("direction %r with the machine off" % op.word("direction", DIRECTIONS))
    window_fits(op)
    op.screenshot("01-power-up")
    op.expect_messages([])


def window_fits(op):
    """AXIS's window with the panel, as large as it asks to be, fits the screen."""
    path = os.environ["GUI_TEST_WINDOW"]
    op.wait_for("AXIS's window size", lambda: os.path.exists(path), 10.0)
    with open(path) as size:
        asked_w, asked_h, has_w, has_h = (int(v) for v in size.read().split())
    op.step["window"] = {"asks": [asked_w, asked_h], "has": [has_w, has_h]}
    if asked_w > SCREEN[0] or asked_h > SCREEN[1]:
        raise Failed("AXIS with the panel asks for %dx%d, more than %dx%d" %
                     (asked_w, asked_h, SCREEN[0], SCREEN[1]))


def machine_on(op):
    op.machine_on()
    # The reset request is a pulse: the machine's logic takes its rising edge for the
    # refused-reset message and ends the fault lamps with the latch's ok.
    op.wait_for("reset request over", lambda: not op.pin("iocontrol.0.user-request-enable"),
                timeout=1.0)
    op.wait_for("lubricated", lambda: op.pin("lubrication-ostrel.last-machine-enable"))
    op.set_pin("plant-spindle.coast", PLANT_COAST)
    op.check_panel("IN GEAR", "", lamps=["lube-done"])
    if op.pin("vantor-gearbox.spindle-speed-out") != HOME_GEAR:
        raise Failed("gear %g engaged, not %d" % (op.pin("vantor-gearbox.spindle-speed-out"),
                                                  HOME_GEAR))
    op.screenshot("02-machine-on")
    op.expect_messages([])


def motor_on(op):
    for panel, motor, _ in SHAFTS:
        if op.pin("vantor-gearbox." + motor):
            return panel
    return None


def program(op):
    subprocess.run(["axis-remote", os.environ["GUI_TEST_PROGRAM"]], check=True, timeout=10)
    op.set_mode(linuxcnc.MODE_AUTO)
    op.wait_for("program loaded", lambda: op.stat.file == os.environ["GUI_TEST_PROGRAM"])
    op.command.auto(linuxcnc.AUTO_RUN, 0)
    # M3 S400 from 100 rpm: the spindle stands, the shift begins at once.
    op.wait_for("a shaft motor", lambda: motor_on(op))
    shaft = motor_on(op)
    op.check_panel("SHIFTING", DETAILS[[s[0] for s in SHAFTS].index(shaft) + 1],
                   lamps=["spindle-stopped"])
    op.screenshot("03-shifting")
    op.wait_for("run-up after the shift",
                lambda: op.pin("vantor-interlock.awaiting-speed") and
                not op.pin("vantor-gearbox.start-gear-shift"))
    op.check_panel("RUNNING UP", "")
    op.wait_for("at speed in 400", lambda: op.pin("spindle.0.at-speed"))
    # S1600 during the G1: the spindle is stopped for the shift.
    op.wait_for("the wait for the spindle to stop", lambda: op.pin("vantor-interlock.coasting"))
    op.check_panel("SPINDLE STOPPING", "")
    op.screenshot("04-spindle-stopping")
    op.wait_for("program end", lambda: op.stat.interp_state == linuxcnc.INTERP_IDLE and
                op.stat.exec_state == linuxcnc.EXEC_DONE, timeout=60.0)
    if op.pin("vantor-gearbox.spindle-speed-out") != 1600:
        raise Failed("gear %g after the program, not 1600" %
                     op.pin("vantor-gearbox.spindle-speed-out"))
    op.check_panel("IN GEAR", "")
    op.screenshot("05-program-done")
    op.expect_messages([])


def between_sensors(op, shaft):
    sensors = dict((panel, name) for panel, _, name in SHAFTS)[shaft]
    return not any(op.pin("vantor-gearbox.%s-%s" % (sensors, side))
                   for side in ("left", "center", "right"))


def estop_in_shift(op):
    """An e-stop while a shaft stands between its sensors: the panel says NO GEAR and
    names the shaft, shows no gear engaged, and the next start shifts on by itself with
    no message for the operator."""
    op.mdi("M3 S100")
    op.wait_for("a shaft motor", lambda: motor_on(op))
    shaft = motor_on(op)
    op.wait_for("the %s shaft between its sensors" % shaft, lambda: between_sensors(op, shaft))
    op.set_pin("plant-gearbox.%s-stuck" % shaft, 1)
    # Its sensors held as they read now (the plant's stuck sensors), so that the shaft
    # stays between them on the panel whatever its motor does before the e-stop lands.
    op.set_state(linuxcnc.STATE_ESTOP, "e-stop")
    op.step["between"] = shaft
    named = NO_GEAR[{"backgear": 1, "midrange": 2, "input-stage": 3}[shaft]]
    op.check_panel("MACHINE OFF", lamps=["estop"], no_gear=named)
    op.wait_for("spindle standing", lambda: op.pin("plant-spindle.stopped"))
    op.machine_on()
    op.check_panel("NO GEAR", "", no_gear=named)
    if op.pin("pyvcp.speed-gear") != 0:
        raise Failed("gear %g shown with no gear" % op.pin("pyvcp.speed-gear"))
    op.screenshot("06-no-gear")
    op.set_pin("plant-gearbox.%s-stuck" % shaft, 0)
    op.mdi("M3 S100")
    op.wait_for("at speed in 100", lambda: op.pin("spindle.0.at-speed") and
                op.pin("vantor-interlock.sensed-gear-rpm") == 100)
    op.check_panel("IN GEAR", "", no_gear="", lamps=["at-speed"])
    op.mdi("M5")
    op.expect_messages([])


def start_cut(op, line):
    """A feed move in MDI, under way."""
    op.set_mode(linuxcnc.MODE_MDI)
    op.command.mdi(line)
    op.wait_for("the cut under way", lambda: op.pin("motion.current-vel") > 0)


def speed(op, what, rpm):
    return op.pin("vantor-interlock." + what) == rpm


def override_in_cut(op):
    """The spindle override down to 50 % in a cut at S630. With the hold (the machine's
    setting) the gear stays, and the panel names the gear change held for the next M3 or
    tool change; with the hold off the shift comes at once, named as the override's. The
    override back to 100 % with the hold is held again, and ends with M5."""
    if not op.pin(HOLD_SETTING):
        raise Failed("the configuration does not hold an override's gear change")
    op.mdi("M3 S630")
    op.wait_for("at speed in 630", lambda: op.pin("spindle.0.at-speed") and
                speed(op, "sensed-gear-rpm", 630))
    start_cut(op, "G1 X60 F120")
    op.command.spindleoverride(0.5)
    op.wait_for("the override's change held", lambda: op.pin("vantor-interlock.shift-held")
                and op.pin("vantor-interlock.by-override"))
    time.sleep(0.3)
    if op.pin("vantor-gearbox.stop-spindle") or not op.pin("spindle.0.at-speed") or \
            not speed(op, "speed-limited", 630) or op.pin("motion.current-vel") <= 0:
        raise Failed("the cut did not go on in its gear: " + op.pins_text())
    op.check_panel("IN GEAR", lamps=["at-speed"],
                   speed_words=("", "Override: shift to", "at M3/M6"))
    if op.pin("pyvcp.speed-request-gear") != 315 or op.pin("pyvcp.speed-requested") != 630:
        raise Failed("panel: asked for %g, gear for it %g" % (
            op.pin("pyvcp.speed-requested"), op.pin("pyvcp.speed-request-gear")))
    op.screenshot("07-override-held")
    # The builder's other choice: the shift at once, named as the override's.
    op.set_pin(HOLD_SETTING, 0)
    op.wait_for("the override's shift", lambda: op.pin("vantor-interlock.coasting"))
    op.check_panel("SPINDLE STOPPING", speed_words=("", "Override: shift to", "rpm"))
    op.screenshot("08-override-shift")
    op.wait_for("at speed in 315", lambda: op.pin("spindle.0.at-speed") and
                speed(op, "sensed-gear-rpm", 315) and op.pin("motion.current-vel") > 0)
    op.check_panel("IN GEAR", speed_words=("", "Gear for it", ""))
    op.set_pin(HOLD_SETTING, 1)
    op.command.spindleoverride(1.0)
    op.wait_for("the way back held", lambda: op.pin("vantor-interlock.shift-held"))
    op.check_panel("IN GEAR", speed_words=("", "Override: shift to", "at M3/M6"))
    op.command.abort()
    op.complete("abort")
    op.mdi("M5")
    op.check_panel("IN GEAR", speed_words=("", "Gear for it", ""))
    op.expect_messages([])


def clamped_s_words(op):
    """S99999 and S20 in MDI: one message each with the speed it runs at, and the panel
    asks the gearbox for the limit, with the limit named."""
    op.mdi("M3 S99999")
    op.expect_messages(["Spindle: S99999 limited to 4000 rpm, the machine's maximum."])
    op.check_panel(None, speed_words=("max.", "Gear for it", ""))
    if not speed(op, "speed-limited", 4000):
        raise Failed("asked for %g, not 4000" % op.pin("vantor-interlock.speed-limited"))
    op.wait_for("at speed in 4000", lambda: op.pin("spindle.0.at-speed") and
                speed(op, "sensed-gear-rpm", 4000), 30.0)
    op.screenshot("09-s99999")
    op.mdi("S20")
    op.wait_for("at speed in 100", lambda: op.pin("spindle.0.at-speed") and
                speed(op, "sensed-gear-rpm", 100), 30.0)
    op.check_panel("IN GEAR", speed_words=("min.", "Gear for it", ""))
    if not speed(op, "speed-limited", 50):
        raise Failed("asked for %g, not 50" % op.pin("vantor-interlock.speed-limited"))
    op.mdi("M5")
    op.expect_messages(["Spindle: S99999 limited to 4000 rpm, the machine's maximum.",
                        "Spindle: S20 raised to 50 rpm, the machine's minimum."])


def stuck_shaft(op):
    op.mdi("M3 S250")
    op.wait_for("a shaft motor", lambda: motor_on(op))
    shaft = motor_on(op)
    op.set_pin("plant-gearbox.%s-stuck" % shaft, 1)
    op.step["stuck"] = shaft
    op.check_panel("SHIFTING", DETAILS[[s[0] for s in SHAFTS].index(shaft) + 1])
    op.screenshot("10-stuck-shaft-moving")
    op.wait_for("the motor watchdog's e-stop", lambda: op.pin("estop-latch.fault-out"),
                limit(op, "GEARBOX", "MOTOR_TIMEOUT"))
    op.wait_for("task in e-stop", lambda: op.stat.task_state == linuxcnc.STATE_ESTOP)
    op.expect_messages(["Gearbox: shift motor ran too long - e-stop."])
    op.check_panel("FAULT: E-STOP", lamps=["fault-motor-time", "estop"])
    op.screenshot("11-stuck-shaft-fault")
    # The shaft freed, the e-stop reset: the fault lamp goes out with the reset.
    op.set_pin("plant-gearbox.%s-stuck" % shaft, 0)
    op.wait_for("spindle standing", lambda: op.pin("plant-spindle.stopped"))
    op.machine_on()
    op.check_panel("IN GEAR")
    if op.pin("pyvcp.fault-motor-time"):
        raise Failed("the fault lamp stays on after the e-stop reset")
    op.place_gear(HOME_GEAR)
    op.mdi("M5")


def lube_fault(op):
    op.set_pin("plant-lube.rise-time", 1000)
    op.set_state(linuxcnc.STATE_OFF, "machine off")
    op.machine_on()
    op.wait_for("pump on", lambda: op.pin("vantor-interlock.lube-pump"))
    op.check_panel("IN GEAR", "", lamps=["lube-pumping"])
    op.wait_for("the lubrication fault", lambda: op.pin("vantor-interlock.lube-fault"),
                limit(op, "LUBE", "PRESSURE_TIMEOUT"))
    op.mdi("M3 S100")
    op.wait_for("the spindle held", lambda: op.pin("vantor-interlock.lube-hold"))
    time.sleep(0.3)
    if op.pin("plant-spindle.forward") or op.pin("plant-spindle.speed") > 0:
        raise Failed("the drive runs while the spindle is held")
    # The pump stopped with the fault.
    op.check_panel("IN GEAR", "spindle held: no oil pressure",
                   lamps=["lube-fault", "lube-held"])
    op.expect_messages(["Lubrication: no oil pressure in time - pump stopped"])
    op.screenshot("12-no-oil-pressure")
    # Machine off and on pumps again; the spindle starts with the next M3.
    op.set_pin("plant-lube.rise-time", 0.5)
    op.set_state(linuxcnc.STATE_OFF, "machine off")
    op.machine_on()
    op.wait_for("lubricated", lambda: op.pin("lubrication-ostrel.last-machine-enable"))
    op.mdi("M3 S100")
    op.wait_for("at speed once lubricated", lambda: op.pin("spindle.0.at-speed"))
    op.check_panel("IN GEAR", "", lamps=["lube-done", "at-speed"])
    op.mdi("M5")


def machine_off(op):
    """F2 and F1, as the operator does all day: no message in AXIS."""
    op.set_state(linuxcnc.STATE_OFF, "machine off")
    op.check_panel("MACHINE OFF")
    op.machine_on()
    op.set_state(linuxcnc.STATE_ESTOP, "e-stop")
    op.check_panel("MACHINE OFF", lamps=["estop"])
    op.screenshot("13-e-stop")
    time.sleep(0.5)
    op.expect_messages([])


STEPS = [("power-up", power_up), ("machine on", machine_on),
         ("program with two gear changes", program),
         ("e-stop with a shaft between its sensors", estop_in_shift),
         ("spindle override in a cut", override_in_cut),
         ("S words past the limits", clamped_s_words),
         ("stuck shaft", stuck_shaft),
         ("no oil pressure", lube_fault), ("machine off and e-stop", machine_off)]


def wait_axis(axis):
    end = time.monotonic() + 60.0
    while time.monotonic() < end:
        if axis.poll() is not None:
            raise Failed("AXIS ended with status %s" % axis.returncode)
        if subprocess.run(["axis-remote", "--ping"], capture_output=True).returncode == 0:
            return
        time.sleep(0.2)
    raise Failed("AXIS did not answer axis-remote --ping")


def main():
    ini_path = sys.argv[sys.argv.index("-ini") + 1]
    # The test's X server, for AXIS and the screenshots (LinuxCNC's start script ran
    # without one).
    os.environ["DISPLAY"] = os.environ["GUI_TEST_DISPLAY"]
    axis = subprocess.Popen(["axis"] + sys.argv[1:])
    op = Operator(ini_path)
    failed = None
    try:
        wait_axis(axis)
        op.report["axis_up_s"] = round(time.monotonic() - op.t0, 3)
        for name, action in STEPS:
            if not op.play(name, action):
                failed = "%s: %s" % (name, op.step["status"])
                break
    except (Failed, linuxcnc.error) as failure:
        failed = str(failure)
    op.report["messages"] = op.messages()
    op.report["seconds"] = round(time.monotonic() - op.t0, 3)
    op.report["status"] = "PASS" if failed is None else "FAIL: " + failed
    op.write_report()
    subprocess.run(["axis-remote", "--quit"], capture_output=True, timeout=10)
    try:
        axis.wait(timeout=20)
    except subprocess.TimeoutExpired:
        axis.kill()
        axis.wait()
    return 0 if failed is None else 1


if __name__ == "__main__":
    sys.exit(main())
