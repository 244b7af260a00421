"""The rules the machine's wiring must keep, checked on the per-cycle recording of a
LinuxCNC run (rows from recording.read). Each check returns a list of failures, each
naming the cycle (the sampler's sample number) and the pins that show it.
"""
import math

# The gearbox's speeds, and the first whole rpm of each from the second on: a request is
# rounded to whole rpm (halves up) and takes the last speed whose first rpm it reaches;
# anything above 0 and up to 112 is the first speed, 0 or less is neutral.
GEAR_RPMS = [100, 126, 160, 200, 250, 315, 400, 500, 630, 800, 1000, 1250, 1600, 2000, 2500,
             3150, 4000]
GEAR_STARTS = [113, 143, 180, 225, 282, 357, 450, 565, 715, 900, 1125, 1425, 1800, 2250, 2825,
               3575]

# Values that must never go back and forth from one cycle to the next. The twitch pulses
# and the sensors (shaft positions, zero-speed relay, pressure switch) are left out: they
# follow the plant.
STEADY = ["spindle-on", "spindle-fwd-cmd", "spindle-rev-cmd", "speed-cmd", "neutral-request",
          "gb-enable", "gb-request", "at-speed",
          "feed-inhibit", "gear-rpm", "stop-spindle", "start-gear-shift", "gb-fwd-out",
          "gb-rev-out", "gb-fast-out", "gb-slow-out", "run-allowed", "drive-fwd", "drive-rev",
          "kusapin", "input-stage-motor", "midrange-motor", "reducer-motor",
          "reverse-direction", "motor-lowspeed", "gb-estop-request", "estop-active",
          "machine-on", "lube-pump", "lube-done"]

# Shown with every failure.
CONTEXT = ["program-line", "spindle-on", "speed-cmd", "gb-enable", "gb-request", "gear-rpm", "stop-spindle",
           "start-gear-shift", "spindle-stopped", "at-speed", "feed-inhibit", "drive-fwd",
           "drive-rev", "current-vel", "estop-active"]

MAX_REPORTED = 5


def gear_for(rpm):
    if rpm <= 0:
        return 0
    whole = math.floor(rpm + 0.5)
    return GEAR_RPMS[sum(1 for start in GEAR_STARTS if whole >= start)]


def show(row, names=CONTEXT):
    def text(value):
        if isinstance(value, bool):
            return "1" if value else "0"
        return "%g" % value

    return "cycle %d: %s" % (row.sample, " ".join("%s=%s" % (n, text(row[n])) for n in names))


def rising(rows, name):
    """Indices of the rows where a bit column goes from false to true."""
    return [i for i in range(1, len(rows)) if rows[i][name] and not rows[i - 1][name]]


def spans(rows, name):
    """(first, last) row indices of each stretch in which a bit column is true."""
    result = []
    start = None
    for i, row in enumerate(rows):
        if row[name] and start is None:
            start = i
        elif not row[name] and start is not None:
            result.append((start, i - 1))
            start = None
    if start is not None:
        result.append((start, len(rows) - 1))
    return result


def moving(rows, i):
    return i > 0 and any(abs(rows[i][a] - rows[i - 1][a]) > 1e-9 for a in "xyz")


# The joints' commands follow the trajectory planner through LinuxCNC's interpolation: the
# last steps of a move reach them up to this many servo periods after the planner's
# velocity is 0 (every move of a run shows it).
INTERPOLATION_TAIL = 3


def ending(rows, i):
    """Row i's step is the tail of a move that the planner has already ended."""
    if rows[i]["current-vel"] != 0:
        return False
    return any(rows[j]["current-vel"] == 0 and rows[j - 1]["current-vel"] != 0
               for j in range(max(1, i - INTERPOLATION_TAIL), i + 1))


def requests(rows):
    """The speed requests the gearbox is given while it is enabled (the spindle on, or
    neutral asked for), in order, each with the row it first appears in: a request
    repeated after the spindle was off (M5, M3) is the same request."""
    result = []
    for i, row in enumerate(rows):
        if row["gb-enable"] and (not result or result[-1][0] != row["gb-request"]):
            result.append((row["gb-request"], i))
    return result


def check_gears(rows):
    """Each S word ends in its gear, with the shift over, before the next S word."""
    failures = []
    found = requests(rows)
    for n, (rpm, first) in enumerate(found):
        end = found[n + 1][1] if n + 1 < len(found) else len(rows)
        want = gear_for(rpm)
        if not any(rows[i]["gear-rpm"] == want and not rows[i]["start-gear-shift"]
                   for i in range(first, end)):
            failures.append("S%g from cycle %d never ended in gear %d; last %s" %
                            (rpm, rows[first].sample, want, show(rows[end - 1])))
    return failures


def shift_busy(row):
    """A shift is under way, or the spindle coasts down for one."""
    return row["start-gear-shift"] or (row["stop-spindle"] and not row["spindle-stopped"]
                                       and not row["estop-active"])


def check_no_motion_during_shifts(rows):
    return [
        "axes moved during a shift, " + show(rows[i], CONTEXT + ["x", "y", "z"])
        for i in range(1, len(rows))
        if moving(rows, i) and shift_busy(rows[i - 1]) and not ending(rows, i)
    ]


def check_steady(rows):
    failures = []
    for name in STEADY:
        for i in range(1, len(rows) - 1):
            before, now, after = rows[i - 1][name], rows[i][name], rows[i + 1][name]
            if now != before and after == before:
                failures.append("%s went %s -> %s -> %s in consecutive cycles at %s" %
                                (name, before, now, after, show(rows[i])))
    return failures


def check_drive_stops_with_spindle_off(rows):
    """M5 (or anything that drops spindle.0.on) stops the drive in the same period."""
    return [
        "spindle off but the drive runs, " + show(rows[i])
        for i in range(len(rows))
        if not rows[i]["spindle-on"] and (rows[i]["drive-fwd"] or rows[i]["drive-rev"])
    ]


def check_no_lock(rows):
    """Every spindle start runs the drive before the spindle is switched off again, and
    no stop request is left over at the end."""
    failures = [
        "spindle on from cycle %d to %d, the drive never ran; at the end %s" %
        (rows[first].sample, rows[last].sample, show(rows[last]))
        for first, last in spans(rows, "spindle-on")
        if not any(rows[i]["drive-fwd"] or rows[i]["drive-rev"] for i in range(first, last + 1))
    ]
    if rows and rows[-1]["stop-spindle"]:
        failures.append("stop-spindle still set at the end, " + show(rows[-1]))
    return failures


def check_lubrication(rows):
    """One pump run in every enable, and no pump run outside one."""
    failures = []
    enables = spans(rows, "machine-on")
    for first, last in enables:
        starts = [start for start, _ in spans(rows, "lube-pump") if first <= start <= last]
        if len(starts) != 1:
            failures.append("enable from cycle %d to %d: %d pump runs" %
                            (rows[first].sample, rows[last].sample, len(starts)))
    for i, row in enumerate(rows):
        if row["lube-pump"] and not row["machine-on"]:
            failures.append("pump on with the machine off, " + show(row, ["machine-on",
                                                                          "lube-pump"]))
            break
    return failures


def check_estops(rows, caused):
    """The machine starts in e-stop; afterwards only the e-stops the operator caused,
    each during a shift, and never one asked for by the gearbox."""
    failures = [
        "the gearbox asked for an e-stop, " + show(row, CONTEXT + ["gb-estop-request"])
        for row in rows if row["gb-estop-request"]
    ][:1]
    edges = rising(rows, "estop-active")
    if len(edges) != caused:
        failures.append("%d e-stops after power-up, the test caused %d: at cycles %s" %
                        (len(edges), caused, [rows[i].sample for i in edges]))
    for i in edges:
        if not rows[i - 1]["start-gear-shift"]:
            failures.append("e-stop outside a shift, " + show(rows[i - 1]))
    return failures


def check_coverage(rows):
    """The run did what the test is for: every shaft moved, neutral was engaged, the
    spindle ran in reverse, and the spindle was switched off during a shift."""
    failures = ["the %s never ran" % motor
                for motor in ("input-stage-motor", "midrange-motor", "reducer-motor")
                if not any(row[motor] for row in rows)]
    if not any(row["gear-rpm"] == 0 and not row["start-gear-shift"] for row in rows):
        failures.append("neutral was never engaged")
    if not any(row["drive-rev"] for row in rows):
        failures.append("the drive never ran in reverse")
    if not any(row["start-gear-shift"] and rows[i - 1]["spindle-on"] and not row["spindle-on"]
               for i, row in enumerate(rows) if i > 0):
        failures.append("the spindle was never switched off during a shift")
    return failures


def check_all(rows, caused_estops):
    """Every check, each failure list cut to its first few entries."""
    report = []
    for check in (check_gears, check_no_motion_during_shifts, check_steady,
                  check_drive_stops_with_spindle_off, check_no_lock, check_lubrication,
                  check_coverage):
        failures = check(rows)
        report += failures[:MAX_REPORTED]
        if len(failures) > MAX_REPORTED:
            report.append("... %d more from %s" % (len(failures) - MAX_REPORTED,
                                                   check.__name__))
    report += check_estops(rows, caused_estops)[:MAX_REPORTED]
    return report


def figures(rows):
    """What the run did: cycles, shifts, enables, and the feed moves that waited for the
    gearbox (a move that starts after a still stretch in which, with the spindle on, a
    shift was busy or the spindle was not at speed)."""
    held = 0
    longest_hold = 0
    still_from = None
    for i in range(1, len(rows)):
        if moving(rows, i):
            if still_from is not None:
                waited = [r for r in rows[still_from:i]
                          if r["spindle-on"] and (r["feed-inhibit"] or not r["at-speed"])]
                if waited:
                    held += 1
                    longest_hold = max(longest_hold, len(waited))
            still_from = None
        elif still_from is None:
            still_from = i
    moves = sum(1 for i in range(1, len(rows)) if moving(rows, i) and not moving(rows, i - 1))
    return {
        "cycles recorded": len(rows),
        "shifts": len(rising(rows, "start-gear-shift")),
        "speed requests": len(requests(rows)),
        "moves": moves,
        "moves held for the gearbox": held,
        "longest hold (cycles)": longest_hold,
        "machine enables": len(spans(rows, "machine-on")),
        "pump runs": len(spans(rows, "lube-pump")),
    }
