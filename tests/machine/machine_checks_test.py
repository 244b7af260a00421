#!/usr/bin/python3
"""The machine test's checks on made-up recordings: each rule is broken once on purpose
and must be reported with its cycle, and a recording that keeps them all passes. Runs
without LinuxCNC."""
import unittest

import machine_checks
import recording


def quiet_row(sample):
    """A machine that is on, with the spindle off in the 100 rpm gear, standing still."""
    values = {name: False for name, _, _ in recording.COLUMNS}
    values.update({name: 0.0 for name, kind, _ in recording.COLUMNS if kind != "b"})
    values.update({"machine-on": True, "spindle-stopped": True, "gear-rpm": 100.0,
                   "lube-done": True})
    return recording.Row(sample, values)


def recording_of(length, changes):
    """length rows; changes maps a row index to {column: value} from that row on."""
    rows = []
    current = quiet_row(0)
    for i in range(length):
        current = recording.Row(i, dict(current))
        current.update(changes.get(i, {}))
        rows.append(current)
    return rows


# A spindle start at 100 rpm; a shift to 630 with the spindle coasting first, switched off
# (M5) while the shafts move; a start in reverse and a move; M5 and a shift into neutral.
GOOD = {
    0: {"lube-pump": True, "lube-done": False},
    5: {"lube-pump": False, "lube-done": True},
    10: {"spindle-on": True, "gb-enable": True, "gb-request": 100.0, "drive-fwd": True,
         "spindle-stopped": False, "at-speed": True},
    20: {"gb-request": 630.0, "stop-spindle": True, "drive-fwd": False, "at-speed": False,
         "feed-inhibit": True},
    25: {"spindle-stopped": True, "start-gear-shift": True},
    26: {"input-stage-motor": True, "midrange-motor": True, "reducer-motor": True},
    28: {"input-stage-motor": False, "midrange-motor": False, "reducer-motor": False},
    30: {"spindle-on": False, "gb-enable": False, "gb-request": 0.0},
    40: {"start-gear-shift": False, "stop-spindle": False, "gear-rpm": 630.0,
         "feed-inhibit": False},
    42: {"spindle-on": True, "gb-enable": True, "gb-request": 630.0, "drive-rev": True},
    45: {"spindle-stopped": False, "at-speed": True},
    50: {"x": 1.0},
    51: {"x": 2.0},
    53: {"spindle-on": False, "gb-enable": False, "gb-request": 0.0, "drive-rev": False},
    56: {"spindle-stopped": True, "at-speed": False, "gb-enable": True},
    57: {"start-gear-shift": True, "feed-inhibit": True},
    60: {"start-gear-shift": False, "feed-inhibit": False, "gear-rpm": 0.0},
}
LENGTH = 70
# A move that the planner ends one period before the spindle is asked to stop: its last
# steps reach the joints in the interpolation's periods after, while the spindle coasts.
TAIL = {17: {"current-vel": 2.0, "y": 0.9}, 18: {"current-vel": 1.0, "y": 0.95},
        19: {"current-vel": 0.0, "y": 0.98}, 20: {"y": 0.99}, 21: {"y": 0.995},
        22: {"y": 0.999}}


def with_changes(extra):
    changes = {i: dict(c) for i, c in GOOD.items()}
    for i, change in extra.items():
        changes.setdefault(i, {}).update(change)
    return changes


class MachineChecks(unittest.TestCase):
    def failures(self, extra, caused=0):
        rows = recording_of(LENGTH, with_changes(extra))
        return machine_checks.check_all(rows, caused)

    def test_a_recording_that_keeps_every_rule_passes(self):
        self.assertEqual(self.failures({}), [])

    def test_a_move_ending_as_a_shift_begins_passes(self):
        self.assertEqual(self.failures(TAIL), [])

    def test_a_run_that_leaves_out_a_case_fails(self):
        report = "\n".join(self.failures({26: {"input-stage-motor": False}}))
        self.assertIn("the input-stage-motor never ran", report)

    def test_each_broken_rule_is_reported_with_its_cycle(self):
        cases = [
            ("request never served", {40: {"gear-rpm": 100.0}}, "never ended in gear 630"),
            ("move during the shift", {30: {"y": 1.0}}, "axes moved during a shift, cycle 30"),
            ("move while coasting", {22: {"y": 1.0}}, "axes moved during a shift, cycle 22"),
            ("planner moving while coasting",
             {21: {"current-vel": 5.0, "y": 0.5}, 22: {"current-vel": 0.0, "y": 0.6}},
             "axes moved during a shift, cycle 21"),
            ("a tail longer than the interpolation's", {**TAIL, 23: {"y": 1.0}},
             "axes moved during a shift, cycle 23"),
            ("one-cycle pulse", {30: {"stop-spindle": False}, 31: {"stop-spindle": True}},
             "stop-spindle went True -> False -> True in consecutive cycles at cycle 30"),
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

    def test_an_uncaused_estop_and_a_missing_one_both_fail(self):
        self.assertIn("1 e-stops after power-up, the test caused 0",
                      "\n".join(self.failures({30: {"estop-active": True}})))
        self.assertIn("0 e-stops after power-up, the test caused 1",
                      "\n".join(self.failures({}, caused=1)))

    def test_gear_for_follows_the_halfway_boundaries(self):
        for rpm, gear in [(0, 0), (-5, 0), (0.4, 100), (112.4, 100), (112.5, 126), (630, 630),
                          (3574.4, 3150), (3574.5, 4000), (9999, 4000)]:
            with self.subTest(rpm=rpm):
                self.assertEqual(machine_checks.gear_for(rpm), gear)

    def test_figures_count_shifts_and_held_moves(self):
        figures = machine_checks.figures(recording_of(LENGTH, with_changes({})))
        self.assertEqual(figures["shifts"], 2)
        self.assertEqual(figures["moves"], 1)
        self.assertEqual(figures["moves held for the gearbox"], 1)


if __name__ == "__main__":
    unittest.main()
