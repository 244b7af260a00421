#!/usr/bin/python3
"""The machine test's checks on made-up recordings: each rule is broken once on purpose
and must be reported with its cycle, and a recording that keeps them all passes. Also the
recording's HAL file on a made-up configuration, and the runner's split by scenario. Runs
without LinuxCNC."""
import os
import tempfile
import unittest

import gcode_test
import machine_checks
import recording


def quiet_values():
    """A machine that is on, with the spindle off in the 100 rpm gear, standing still, in
    scenario 0."""
    values = {col.name: False for col in recording.COLUMNS}
    values.update({col.name: 0.0 for col in recording.COLUMNS if col.kind == "f"})
    values.update({col.name: 0 for col in recording.COLUMNS if col.kind == "s"})
    values.update({"machine-on": True, "spindle-stopped": True, "gear-rpm": 100.0,
                   "lube-done": True, "spindle-override": 1.0})
    return values


def recording_of(length, changes):
    """length rows; changes maps a row index to {column: value} from that row on."""
    rows = []
    current = quiet_values()
    for i in range(length):
        current.update(changes.get(i, {}))
        rows.append(recording.Row(i, current))
    return rows


# A spindle start at 100 rpm; a shift to 630 with the spindle coasting first, switched off
# (M5) while the shafts move; a start in reverse and a move; M5 and a shift into neutral.
GOOD = {
    0: {"lube-pump": True, "lube-done": False},
    5: {"lube-pump": False, "lube-done": True},
    10: {"spindle-on": True, "spindle-fwd-cmd": True, "gb-enable": True, "gb-request": 100.0,
         "drive-fwd": True, "drive-speed": 100.0, "spindle-rpm": 100.0,
         "spindle-stopped": False, "at-speed": True},
    20: {"gb-request": 630.0, "drive-speed": 630.0, "stop-spindle": True,
         "drive-fwd": False, "at-speed": False, "feed-inhibit": True},
    22: {"spindle-rpm": 60.0},
    25: {"spindle-rpm": 0.0, "spindle-stopped": True, "start-gear-shift": True},
    26: {"input-stage-motor": True, "midrange-motor": True, "reducer-motor": True},
    28: {"input-stage-motor": False, "midrange-motor": False, "reducer-motor": False},
    30: {"spindle-on": False, "spindle-fwd-cmd": False, "gb-enable": False, "gb-request": 0.0},
    40: {"start-gear-shift": False, "stop-spindle": False, "gear-rpm": 630.0,
         "feed-inhibit": False},
    42: {"spindle-on": True, "spindle-rev-cmd": True, "gb-enable": True, "gb-request": 630.0,
         "drive-rev": True},
    45: {"spindle-rpm": -630.0, "spindle-stopped": False, "at-speed": True},
    50: {"x": 1.0, "motion-type": 2},
    51: {"x": 2.0},
    53: {"spindle-on": False, "spindle-rev-cmd": False, "gb-enable": False, "gb-request": 0.0,
         "drive-speed": 0.0, "drive-rev": False, "motion-type": 0, "spindle-rpm": -300.0},
    55: {"neutral-request": True},
    56: {"spindle-rpm": 0.0, "spindle-stopped": True, "at-speed": False, "gb-enable": True},
    57: {"start-gear-shift": True, "feed-inhibit": True},
    60: {"start-gear-shift": False, "feed-inhibit": False, "gear-rpm": 0.0},
}
LENGTH = 70
# A move that the planner ends one period before the spindle is asked to stop: its last
# steps reach the joints in the interpolation's periods after, while the spindle coasts.
TAIL = {17: {"current-vel": 2.0, "y": 0.9}, 18: {"current-vel": 1.0, "y": 0.95},
        19: {"current-vel": 0.0, "y": 0.98}, 20: {"y": 0.99}, 21: {"y": 0.995},
        22: {"y": 0.999}}
# The stop request of cycle 20 holds the feed at once and the drive only once the axes
# stand: the axes brake with the drive still running (cycles 20 to 23).
BRAKING = {19: {"current-vel": 3.0, "y": 0.5}, 20: {"drive-fwd": True, "current-vel": 2.0,
                                                     "y": 0.53},
           21: {"current-vel": 1.0, "y": 0.55}, 22: {"current-vel": 0.0, "y": 0.56},
           23: {"y": 0.561}, 24: {"drive-fwd": False}}


def with_changes(extra, base=GOOD):
    changes = {i: dict(c) for i, c in base.items()}
    for i, change in extra.items():
        changes.setdefault(i, {}).update(change)
    return changes


def rows_with(extra):
    return recording_of(LENGTH, with_changes(extra))


class MachineChecks(unittest.TestCase):
    def failures(self, extra, caused=0):
        return machine_checks.check_all(rows_with(extra), caused)

    def test_a_recording_that_keeps_every_rule_passes(self):
        self.assertEqual(self.failures({}), [])

    def test_a_move_ending_as_a_shift_begins_passes(self):
        self.assertEqual(self.failures(TAIL), [])

    def test_a_run_input_cut_by_the_operator_right_after_it_came_on_is_no_pulse(self):
        # drive-rev comes on at 42; the next period it is off again and back at 44.
        def pulses(changes):
            return "\n".join(machine_checks.check_drive_pulses(rows_with(changes)))

        cut = {43: {"drive-rev": False}, 44: {"drive-rev": True}}
        pulse = "drive-rev went False -> True -> False in consecutive cycles at cycle 42"
        self.assertIn(pulse, pulses(cut))
        for name, command in [("reversed", {"spindle-rev-cmd": False, "spindle-fwd-cmd": True}),
                              ("spindle off", {"spindle-on": False}),
                              ("machine off", {"machine-on": False})]:
            with self.subTest(name):
                changes = {43: {"drive-rev": False, **command},
                           44: {"drive-rev": True, "spindle-rev-cmd": True,
                                "spindle-fwd-cmd": False, "spindle-on": True,
                                "machine-on": True}}
                self.assertNotIn(pulse, pulses(changes))

    def test_axes_may_brake_while_the_drive_still_runs(self):
        self.assertEqual(self.failures(BRAKING), [])
        # The same braking once the drive is off is a move on a coasting spindle.
        report = "\n".join(self.failures(with_changes({20: {"drive-fwd": False}}, BRAKING)))
        self.assertIn("axes moved while the spindle coasts for a shift, cycle 21", report)
        # In an e-stop the stop request is no shift's: the axes brake, as (j) bounds.
        in_estop = with_changes({20: {"drive-fwd": False, "estop-active": True}}, BRAKING)
        self.assertEqual(machine_checks.check_no_motion_during_shifts(
            recording_of(LENGTH, in_estop)), [])

    def test_a_run_that_leaves_out_a_case_fails(self):
        report = "\n".join(self.failures({26: {"input-stage-motor": False}}))
        self.assertIn("the input-stage-motor never ran", report)

    def test_each_broken_rule_is_reported_with_its_cycle(self):
        # The spindle stays on through the first shift, which ends without at-speed.
        spindle_kept_on = {30: {"spindle-on": True, "spindle-fwd-cmd": True, "gb-enable": True,
                                "gb-request": 630.0}}
        cases = [
            ("request never served", {40: {"gear-rpm": 100.0}}, "never ended in gear 630"),
            ("move during the shift", {30: {"y": 1.0}},
             "axes moved while a shift is busy, cycle 30"),
            ("move while coasting", {22: {"y": 1.0}},
             "axes moved while the spindle coasts for a shift, cycle 22"),
            ("planner moving while coasting",
             {21: {"current-vel": 5.0, "y": 0.5}, 22: {"current-vel": 0.0, "y": 0.6}},
             "axes moved while the spindle coasts for a shift, cycle 21"),
            ("a tail longer than the interpolation's", {**TAIL, 23: {"y": 1.0}},
             "axes moved while the spindle coasts for a shift, cycle 23"),
            ("move after a shift before at-speed", {**spindle_kept_on, 43: {"x": 0.5}},
             "axes moved while the spindle is not at speed after a shift, cycle 43"),
            ("move after a shift that at-speed allows, the plant not at speed",
             {**spindle_kept_on, 42: {"at-speed": True}, 43: {"x": 0.5}},
             "axes moved while the spindle is not at speed after a shift, cycle 43"),
            ("feed move starting on a slow spindle", {45: {"spindle-rpm": -300.0}},
             "a feed move started on a spindle far below its speed, cycle 50"),
            ("drive forward against the command", {12: {"spindle-fwd-cmd": False}},
             "the drive runs forward against the command, cycle 12"),
            ("drive in reverse against the command",
             {44: {"spindle-rev-cmd": False, "spindle-fwd-cmd": True}},
             "the drive runs in reverse against the command, cycle 44"),
            ("spindle too fast", {47: {"spindle-rpm": -4000.6}, 48: {"spindle-rpm": 0.0}},
             "the spindle turns at -4000.6 rpm, cycle 47"),
            ("one-cycle pulse", {30: {"stop-spindle": False}, 31: {"stop-spindle": True}},
             "stop-spindle went True -> False -> True in consecutive cycles at cycle 30"),
            ("one-cycle pulse of the drive's range", {47: {"drive-fast": True},
                                                      48: {"drive-fast": False}},
             "drive-fast went False -> True -> False in consecutive cycles at cycle 47"),
            ("one-cycle run pulse the operator did not ask for",
             {47: {"drive-rev": False}, 48: {"drive-rev": True}},
             "drive-rev went True -> False -> True in consecutive cycles at cycle 47"),
            ("drive on with the spindle off",
             {52: {"spindle-on": False, "gb-enable": False}}, "spindle off but the drive runs"),
            ("drive never runs", {10: {"drive-fwd": False}}, "the drive never ran"),
            ("stop request left over", {65: {"stop-spindle": True}},
             "stop-spindle still set at the end"),
            ("second pump run", {30: {"lube-pump": True}, 33: {"lube-pump": False}},
             "2 pump runs"),
            ("gearbox e-stop", {33: {"gb-estop-request": True}},
             "the gearbox asked for an e-stop"),
            ("e-stop outside a shift", {65: {"estop-active": True}}, "e-stop outside a shift"),
        ]
        for name, extra, expected in cases:
            with self.subTest(name):
                report = "\n".join(self.failures(extra, caused=1 if "e-stop outside" in name
                                                 else 0))
                self.assertIn(expected, report)

    def test_a_pump_run_longer_than_the_lubrication_limit_fails(self):
        # GOOD's pump runs for 5 cycles.
        self.assertEqual(machine_checks.check_lubrication(rows_with({}), pressure_cycles=5), [])
        self.assertIn("the pump ran 5 cycles without pressure from cycle 0 (the limit is 4)",
                      "\n".join(machine_checks.check_lubrication(rows_with({}),
                                                                 pressure_cycles=4)))

    def test_an_uncaused_estop_and_a_missing_one_both_fail(self):
        self.assertIn("1 e-stops after power-up, the test caused 0",
                      "\n".join(self.failures({30: {"estop-active": True}})))
        self.assertIn("0 e-stops after power-up, the test caused 1",
                      "\n".join(self.failures({}, caused=1)))

    def test_an_estop_counts_in_the_shift_its_enable_fall_interrupted(self):
        # The enable falls in the shift and stops it; the latch follows periods later.
        stop = {27: {"machine-on": False}, 28: {"start-gear-shift": False},
                31: {"estop-active": True}}
        self.assertEqual(machine_checks.check_estops(rows_with(stop), 1), [])
        stop[27] = {"machine-on": False, "start-gear-shift": False}
        stop[26] = {"start-gear-shift": False}
        self.assertIn("e-stop outside a shift, cycle 26",
                      "\n".join(machine_checks.check_estops(rows_with(stop), 1)))

    def test_shift_outputs_get_two_periods_after_the_enable_falls(self):
        check = machine_checks.check_shift_outputs_off_when_disabled
        # The motors run in cycles 26 and 27.
        for falls, failing in [(26, []), (25, [27]), (20, [26, 27])]:
            with self.subTest(enable_falls=falls):
                rows = rows_with({falls: {"machine-on": False}, 35: {"machine-on": True}})
                self.assertEqual([f.split("cycle ")[1].split(":")[0] for f in check(rows)],
                                 [str(c) for c in failing])
        # The twitch counts, and stays forbidden while the enable stays off.
        rows = rows_with({25: {"machine-on": False}, 33: {"twitch-ccw": True},
                          34: {"twitch-ccw": False}})
        self.assertIn("twitch-ccw on 8 periods after the machine's enable fell, cycle 33",
                      "\n".join(check(rows)))

    def test_the_top_speed_itself_is_allowed(self):
        for rpm, fails in [(4000.5, False), (-4000.5, False), (4000.51, True)]:
            with self.subTest(rpm=rpm):
                rows = rows_with({47: {"spindle-rpm": rpm}})
                self.assertEqual(bool(machine_checks.check_spindle_speed(rows)), fails)

    def test_a_two_cycle_drive_pulse_is_no_flip(self):
        rows = rows_with({44: {"drive-rev": False}, 46: {"drive-rev": True}})
        self.assertEqual(machine_checks.check_drive_pulses(rows), [])

    def test_watchdog_estops_need_the_latch_and_the_message(self):
        check = machine_checks.check_watchdog
        # The gearbox's own request: no time limit to check.
        latched = {64: {"gb-estop-request": True}, 65: {"estop-active": True}}
        by_operator = {64: {"operator-stop": True}, 65: {"estop-active": True}}
        message = ["Gearbox: a shift motor ran too long - emergency stop"]
        cases = [
            ("operator's e-stop, no watchdog case", by_operator, 0, [], []),
            ("latched by itself, no watchdog case", latched, 0, [],
             ["an e-stop the operator did not cause, cycle 65"]),
            ("watchdog case with latch and message", latched, 1, [message], []),
            ("watchdog case without the message", latched, 1, [["vantor_gearbox: other"]],
             ["no message starting with 'Gearbox'"]),
            ("watchdog case, only the operator's e-stop", by_operator, 1, [message],
             ["the latch raised no e-stop by itself (watchdog case 1 of 1)"]),
        ]
        for name, extra, expected, messages, wanted in cases:
            with self.subTest(name):
                report = check(rows_with(extra), expected, messages)
                self.assertEqual(len(report), len(wanted), report)
                for text, failure in zip(wanted, report):
                    self.assertIn(text, failure)

    def test_a_watchdog_acts_within_the_bounds_of_its_time_limit(self):
        # A motor that runs from cycle 10 until the latch; a shift busy from its stop
        # request; a pump that runs until the lubrication's limit stops it.
        motor_low, motor_high = machine_checks.TIME_LIMITS["motor"]
        shift_low, shift_high = machine_checks.TIME_LIMITS["shift"]
        pump_low, pump_high = machine_checks.TIME_LIMITS["pump"]
        period = machine_checks.SERVO_PERIOD_S
        for kind, start, seconds, fails in [
                ("input-stage-motor", 10, motor_low, False),
                ("reducer-motor", 10, motor_high - 2 * period, False),
                ("reducer-motor", 10, motor_high + 2 * period, True),
                ("midrange-motor", 10, motor_low - 2 * period, True),
                ("stop-spindle", 10, shift_low, False),
                ("stop-spindle", 10, shift_high + 2 * period, True),
                ("lube-pump", 0, pump_high - 2 * period, False),
                ("lube-pump", 0, pump_high + 2 * period, True),
                ("lube-pump", 0, pump_low - 2 * period, True)]:
            with self.subTest(kind=kind, seconds=seconds):
                end = start + round(seconds / period)
                changes = {0: {"lube-pump": False, "lube-done": False}}
                changes.setdefault(start, {})[kind] = True
                changes[end] = {kind: False}
                if kind == "lube-pump":
                    rows = recording_of(end + 5, changes)
                    report = machine_checks.check_pump_time(rows)
                else:
                    changes[end]["estop-active"] = True
                    rows = recording_of(end + 5, changes)
                    report = machine_checks.check_watchdog(rows, 1, [["Gearbox: late"]])
                self.assertEqual(bool(report), fails, report)

    def test_a_start_by_itself_is_found(self):
        check = machine_checks.check_no_start_by_itself
        self.assertEqual(check(rows_with({})), [])
        # A lubrication hold with the drive off, and the drive back on without a new M3;
        # the drive back after a machine off and on, spindle.0.on never falling.
        lube = {12: {"lube-hold": True, "drive-fwd": False},
                15: {"lube-hold": False, "drive-fwd": True}}
        machine = {12: {"machine-on": False, "drive-fwd": False},
                   14: {"machine-on": True}, 15: {"drive-fwd": True}}
        # A neutral request held across an e-stop: its shift at machine on.
        neutral = {54: {"estop-active": True, "machine-on": False},
                   55: {"neutral-request": True}, 56: {"estop-active": False,
                                                        "machine-on": True, "gb-enable": True,
                                                        "spindle-rpm": 0.0,
                                                        "spindle-stopped": True}}
        for name, extra, text in [
                ("after a lube hold", lube, "the drive started with no new start command, "
                                            "cycle 15"),
                ("after machine off", machine, "the drive started with no new start "
                                               "command, cycle 15"),
                ("neutral after an e-stop", neutral, "a shift started with no new command, "
                                                     "cycle 57")]:
            with self.subTest(name):
                self.assertIn(text, "\n".join(check(rows_with(extra))))
        # A new M3 once the hold has gone is a start.
        lube[14] = {"spindle-on": False, "lube-hold": False}
        lube[15]["spindle-on"] = True
        self.assertEqual(check(rows_with(lube)), [])

    def test_a_cut_on_a_spindle_below_its_speed_fails_after_braking(self):
        check = machine_checks.check_no_cut_below_speed
        braking = machine_checks.BRAKING_PERIODS
        # The spindle at speed in the reverse run from 45; it slows at 46 while the axes
        # go on moving, every period from 47.
        for moves_for, fails in [(braking, False), (braking + 2, True)]:
            with self.subTest(moves_for=moves_for):
                changes = {i: c for i, c in with_changes({46: {"spindle-rpm": -300.0}}).items()
                           if i < 50}
                rows = recording_of(47 + moves_for + 3, changes)
                # x moves in every period from 47 to 46 + moves_for.
                rows = [recording.Row(row.sample, dict(row.values(),
                                                       x=float(min(i, 46 + moves_for))))
                        if i >= 47 else row for i, row in enumerate(rows)]
                self.assertEqual(bool(check(rows)), fails)
        # At 0 % override LinuxCNC switches spindle.0.on off: the cut must stop all the same.
        changes = {i: c for i, c in with_changes({46: {"spindle-override": 0.0,
                                                         "spindle-on": False}}).items() if i < 50}
        rows = recording_of(47 + braking + 5, changes)
        rows = [recording.Row(row.sample, dict(row.values(), x=float(i)))
                if i >= 47 else row for i, row in enumerate(rows)]
        self.assertIn("axes moved %d periods after" % (braking + 1), "\n".join(check(rows)))

    def test_the_drive_range_follows_the_gearbox_through_its_filter(self):
        check = machine_checks.check_drive_range
        filter_periods = machine_checks.RANGE_FILTER_PERIODS
        for name, changes, fails in [
                ("filtered", {20: {"gb-fast-out": True},
                              20 + filter_periods - 1: {"drive-fast": True}}, False),
                ("one period", {20: {"gb-fast-out": True}, 21: {"drive-fast": True}}, True),
                ("swapped", {20: {"gb-fast-out": True},
                             20 + filter_periods - 1: {"drive-slow": True}}, True),
                ("never", {20: {"gb-slow-out": True}}, True)]:
            with self.subTest(name):
                self.assertEqual(bool(check(recording_of(LENGTH, changes))), fails)

    def test_gear_for_follows_the_halfway_boundaries(self):
        for rpm, gear in [(0, 0), (-5, 0), (0.4, 100), (112.4, 100), (112.5, 126), (630, 630),
                          (3574.4, 3150), (3574.5, 4000), (9999, 4000)]:
            with self.subTest(rpm=rpm):
                self.assertEqual(machine_checks.gear_for(rpm), gear)

    def test_figures_count_shifts_and_held_moves(self):
        figures = machine_checks.figures(rows_with({}))
        self.assertEqual(figures["shifts"], 2)
        self.assertEqual(figures["moves"], 1)
        self.assertEqual(figures["moves held for the gearbox"], 1)


class ScenarioSplit(unittest.TestCase):
    """The runner's counts per scenario: a hazard counts where it happens, the routine
    checks only on scenario 0, the display's failed cases and watchdog messages on their
    own scenario."""

    REPORT = {"scenarios": [
        {"number": 0, "name": "routine", "cases": [{"name": "r", "status": "done",
                                                    "messages": []}]},
        {"number": 7, "name": "hostile", "cases": [
            {"name": "x", "status": "FAIL: no end of MDI G1 X5 within 20 s", "messages": []},
            {"name": "w", "status": "done", "watchdog": True, "messages": ["Gearbox: late"]}]},
    ]}

    def evaluate(self, extra):
        # Scenario 0 up to cycle 69, scenario 7 from 70 on: the same run twice.
        rows = recording_of(LENGTH, with_changes(extra.get(0, {})))
        rows += [recording.Row(LENGTH + row.sample, dict(row.values(), scenario=7))
                 for row in recording_of(LENGTH, with_changes(extra.get(7, {})))]
        results = gcode_test.evaluate(rows, self.REPORT, [0, 7, 9])
        return {number: {letter: len(found[letter]) for letter in found}
                for number, _, _, found in results}

    def test_each_count_lands_in_its_scenario(self):
        pulse = {30: {"spindle-on": False}, 31: {"spindle-on": True}}
        latched = {64: {"gb-estop-request": True}, 65: {"estop-active": True}}
        counts = self.evaluate({0: {**pulse, 22: {"y": 1.0}}, 7: {**pulse, **latched}})
        self.assertEqual(counts[0]["a"], 1)
        self.assertEqual(counts[7]["a"], 0)
        # The operator's own M5/M3 pulse breaks the routine run's steadiness only.
        self.assertGreater(counts[0]["h"], 0)
        self.assertEqual(counts[7]["h"], 0)
        self.assertEqual(counts[7]["e"], 1)
        self.assertEqual(counts[7]["g"], 0)
        # A scenario the display set out to play but the recording never reached.
        self.assertEqual(counts[9]["e"], 1)

    def test_a_watchdog_case_without_its_estop_counts(self):
        self.assertEqual(self.evaluate({})[7]["g"], 1)

    def test_the_table_totals_every_scenario(self):
        rows = recording_of(LENGTH, with_changes({22: {"y": 1.0}}))
        lines = gcode_test.table(gcode_test.evaluate(rows, self.REPORT, [0]))
        self.assertRegex(lines[1], r"^\s+0\s+routine\s+70\s+1\s+0")
        self.assertRegex(lines[2], r"^\s+all\s+70\s+1\s+0")


class RecordingFile(unittest.TestCase):
    """The HAL file that records a made-up configuration."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        folder = self.folder.name
        with open(os.path.join(folder, "a.hal"), "w") as hal:
            hal.write("net spindle-on spindle.0.on  # a comment\n"
                      "net drive-fast gb-fast-filter.out \\\n  other.in\n"
                      "# net not-this spindle.0.forward\n")
        with open(os.path.join(folder, "b.hal"), "w") as hal:
            hal.write("net late-name spindle.0.on\nlinkps spindle.0.reverse rev-signal\n")
        self.ini = os.path.join(folder, "sim.ini")
        with open(self.ini, "w") as ini:
            ini.write("[HAL]\nHALFILE = a.hal\n; HALFILE = c.hal\nHALFILE = b.hal\n"
                      "[OTHER]\nHALFILE = c.hal\n")

    def tearDown(self):
        self.folder.cleanup()

    def test_each_column_is_netted_to_its_pins_signal(self):
        lines = recording.hal_file("/out/rec.txt", self.ini).splitlines()
        where = {}
        for fifo, columns in enumerate(recording.FIFOS):
            for index, col in enumerate(columns):
                where[col.name] = "sampler.%d.pin.%d" % (fifo, index)
        for name, expected in [
            ("spindle-on", "net spindle-on %s"),
            ("spindle-rev-cmd", "net rev-signal %s"),
            # A signal of that name (the filter's output) before the pin's own signal.
            ("drive-fast", "net drive-fast %s"),
            # On no signal: the pin joins a signal of its own.
            ("spindle-fwd-cmd", "net rec-spindle-fwd-cmd spindle.0.forward %s"),
            ("drive-slow", "net rec-drive-slow vantor-gearbox.spindle-slow-out %s"),
            # The display's pins are connected later, by the display.
            ("scenario", "net rec-scenario %s"),
        ]:
            with self.subTest(name):
                self.assertIn(expected % where[name], lines)
        self.assertIn("sets rec-scenario -1", lines)
        self.assertIn("loadusr halsampler -c 2 -t /out/rec.txt.2", lines)

    def test_the_recording_reads_back_joined_and_typed(self):
        path = os.path.join(self.folder.name, "rec.txt")
        for fifo, columns in enumerate(recording.FIFOS):
            with open(recording.fifo_file(path, fifo), "w") as out:
                for sample in (7, 8):
                    out.write("%d %s\n" % (sample, " ".join(
                        {"b": "1", "f": "2.5", "s": "-1"}[col.kind] for col in columns)))
                if fifo == 0:
                    out.write("9 1")  # cut short as LinuxCNC stops
        rows = recording.read(path)
        self.assertEqual([row.sample for row in rows], [7, 8])
        self.assertIs(rows[1]["machine-on"], True)
        self.assertEqual(rows[1]["x"], 2.5)
        self.assertEqual(rows[1]["scenario"], -1)
        with open(recording.fifo_file(path, 1), "a") as out:
            out.write("10 %s\n" % " ".join("0" for _ in recording.FIFOS[1]))
        with self.assertRaisesRegex(ValueError, "samples 9 to 9 missing"):
            recording.read(path)

    def test_scenario_lists(self):
        for text, numbers in [("", None), ("3", [3]), ("0,2-4", [0, 2, 3, 4]),
                              ("5,1-2,2", [5, 1, 2])]:
            with self.subTest(text=text):
                self.assertEqual(recording.scenario_numbers(text), numbers)
        for text in ("x", "4-2", "-1", "1,,2"):
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    recording.scenario_numbers(text)


class CardConfiguration(unittest.TestCase):
    """The card variant's copy of machine/: the card's stand-in in place of its drivers,
    every other line and file the shipped one, the field and the recording after the
    configuration's own HAL files."""
    MACHINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "machine")

    def test_only_the_drivers_lines_differ(self):
        with tempfile.TemporaryDirectory() as work:
            target = os.path.join(work, "config")
            ini = gcode_test.prepare_config(self.MACHINE, target, "display.py", "/r.hal", "card")
            for name in sorted(os.listdir(self.MACHINE)):
                with open(os.path.join(self.MACHINE, name), "rb") as shipped, \
                        open(os.path.join(target, name), "rb") as copy:
                    old = shipped.read().decode().splitlines()
                    new = copy.read().decode().splitlines()
                if name == "vantor.hal":
                    removed = [line for line in old if line not in new]
                    self.assertEqual([line.split()[1] for line in removed],
                                     ["hostmot2", "hm2_eth"])
                    self.assertEqual([line for line in new if line not in old],
                                     [gcode_test.CARD_STANDIN])
                elif name == "vantor.ini":
                    halfiles = [line for line in new if line.startswith("HALFILE")]
                    self.assertEqual(halfiles[-2:], ["HALFILE = card-field.hal",
                                                     "HALFILE = /r.hal"])
                    self.assertEqual([l for l in new if l not in old],
                                     ["DISPLAY = display.py"] + halfiles[-2:])
                else:
                    self.assertEqual(old, new, name)
            self.assertEqual(os.path.basename(ini), "vantor.ini")


class CardFaults(unittest.TestCase):
    """The card variant's faults: the e-stop, the motors off and one message each."""
    def setUp(self):
        recording.use_variant("card")

    def tearDown(self):
        recording.use_variant("sim")

    def test_a_fault_needs_its_estop_the_motors_off_and_its_one_message(self):
        chain = "E-stop: machine e-stop chain open - close it"
        # A shift motor on from 25; the fault read at 30, the latch's e-stop at 31.
        base = {25: {"midrange-motor": True}, 30: {"card-fault": True},
                31: {"estop-active": True, "midrange-motor": False}, 34: {"machine-on": False}}
        cases = [
            ("motors off in the next period", {}, [chain], []),
            ("motors on 3 periods", {31: {"midrange-motor": True}, 33: {"midrange-motor": False}},
             [chain], ["motors on 3 periods after the fault"]),
            ("the drive's run output on", {31: {"card-drive-fwd": True}},
             [chain], ["motors on None periods"]),
            ("no e-stop", {31: {"estop-active": False}}, [chain],
             ["no e-stop within 5 periods"]),
            ("a second e-stop message", {}, [chain, "E-stop reset refused: the chain"],
             ["gave the e-stop messages"]),
            ("another fault's message", {}, ["E-stop: spindle drive alarm - clear it"],
             ["gave the e-stop messages"]),
        ]
        for name, extra, messages, wanted in cases:
            with self.subTest(name):
                changes = {i: dict(c) for i, c in base.items()}
                for i, c in extra.items():
                    changes.setdefault(i, {}).update(c)
                rows = recording_of(LENGTH, changes)
                report = machine_checks.check_card_faults(
                    rows, [("E-stop: machine e-stop chain open", messages)])
                self.assertEqual(len(report), len(wanted), report)
                for text, failure in zip(wanted, report):
                    self.assertIn(text, failure)
                # The e-stop is the fault's: no time limit is asked to explain it.
                estops = len(machine_checks.rising(rows, "estop-active"))
                self.assertEqual(machine_checks.check_watchdog(rows, estops, []), [])


if __name__ == "__main__":
    unittest.main()
