"""The rules the machine's wiring must keep, checked on the per-cycle recording of a
LinuxCNC run (rows from recording.read). Each check returns a list of failures, each
naming the cycle (the sampler's sample number) and the pins that show it: one entry per
cycle or event, so that the length of the list is the count of the hazard.

The safety rules (HAZARDS) hold in every cycle of every scenario, however hostile the
operator. The older checks (ROUTINE_CHECKS) describe a well-behaved operator's run, so
they are applied where that is what was played: scenario 0.
"""
import math

# The gearbox's speeds, and the first whole rpm of each from the second on: a request is
# rounded to whole rpm (halves up) and takes the last speed whose first rpm it reaches;
# anything above 0 and up to 112 is the first speed, 0 or less is neutral.
GEAR_RPMS = [100, 126, 160, 200, 250, 315, 400, 500, 630, 800, 1000, 1250, 1600, 2000, 2500,
             3150, 4000]
GEAR_STARTS = [113, 143, 180, 225, 282, 357, 450, 565, 715, 900, 1125, 1425, 1800, 2250, 2825,
               3575]

# Values that must never go back and forth from one cycle to the next in a well-behaved
# run. The twitch pulses and the sensors (shaft positions, zero-speed relay, pressure
# switch) are left out: they follow the plant.
STEADY = ["spindle-on", "spindle-fwd-cmd", "spindle-rev-cmd", "speed-cmd", "neutral-request",
          "gb-enable", "gb-request", "at-speed", "gb-at-speed",
          "feed-inhibit", "gear-rpm", "stop-spindle", "start-gear-shift", "gb-fwd-out",
          "gb-rev-out", "gb-fast-out", "gb-slow-out", "drive-fwd", "drive-rev", "drive-fast",
          "drive-slow", "kusapin", "input-stage-motor", "midrange-motor", "reducer-motor",
          "reverse-direction", "motor-lowspeed", "gb-estop-request", "estop-active",
          "machine-on", "lube-pump", "lube-done"]

# What the spindle drive gets: whatever the operator does, none of it may pulse for a
# single period.
DRIVE_INPUTS = ["drive-fwd", "drive-rev", "drive-fast", "drive-slow"]

# What moves in a shift, and must stop with the machine's enable.
SHIFT_OUTPUTS = ["input-stage-motor", "midrange-motor", "reducer-motor", "twitch-cw",
                 "twitch-ccw"]
# Periods that a shift output may stay on after motion.motion-enabled falls.
DISABLE_GRACE = 2

# The top gear's speed: the spindle must never turn faster.
MAX_RPM = 4000.5
# The spindle is at speed, measured on the plant, when it turns the commanded way within
# this fraction of the speed the drive is given (the plant's own speed-reached output
# uses 2 %, so a configuration that waits for it is never flagged); a command of 0 is
# reached when the spindle stands.
AT_SPEED_BAND = 0.05
# A feed move must not start on a spindle below this fraction of its speed; LinuxCNC's
# motion types of feed moves (motion.motion-type: 2 a line, 3 an arc).
FEED_START_BAND = 0.5
FEED_MOTION_TYPES = (2, 3)

# The configuration's watchdog names itself at the start of its messages (the display
# program waits for them too).
WATCHDOG_MESSAGE = "Gearbox"

# Shown with every failure.
CONTEXT = ["program-line", "spindle-on", "speed-cmd", "gb-enable", "gb-request", "gear-rpm",
           "stop-spindle", "start-gear-shift", "spindle-stopped", "at-speed", "feed-inhibit",
           "drive-fwd", "drive-rev", "current-vel", "estop-active"]

MAX_REPORTED = 5

# ---- Bounds of the configuration's time limits ------------------------------------------
# From the gearbox's timing (vantor_gearbox(9)) and the plants' (plant_gearbox(9),
# plant_spindle(9), plant_lube(9)), never from the INI file under test: a limit set too
# high (or too low) for the machine must fail here. Seconds, at 1 ms per period.
SERVO_PERIOD_S = 0.001
# One shaft motor's longest run on the plant: half the 20 mm travel to a center sensor at
# the low speed of 10 mm/s (1 s), plus meshing tooth on tooth, which waits for a twitch
# (100 ms every 600 ms) to turn the spindle its 3 degrees (up to 0.6 s).
LONGEST_MOTOR_RUN_S = 1.6
# A shift's longest busy time: the coast-down from the top gear (4000 rpm at 1500 rpm/s,
# 2.7 s), 100 ms, three shafts each at their longest run plus 100 ms and 200 ms for a
# move to the left, and the 500 ms of the run-up.
LONGEST_SHIFT_S = 2.7 + 0.1 + 3 * (LONGEST_MOTOR_RUN_S + 0.1 + 0.2) + 0.5
# The plant's pump reaches its pressure in 0.5 s; a limit of three times that leaves room
# for a slow pump.
LONGEST_PUMP_RUN_S = 3 * 0.5
# A watchdog that waits more than twice the longest regular time lets a fault run on for
# no reason: each limit lies within [longest regular time, twice that] (plus a few periods
# for the watchdog and the latch).
LIMIT_SLACK_S = 0.01
TIME_LIMITS = {
    "motor": (LONGEST_MOTOR_RUN_S, 2 * LONGEST_MOTOR_RUN_S + LIMIT_SLACK_S),
    "shift": (LONGEST_SHIFT_S, 2 * LONGEST_SHIFT_S + LIMIT_SLACK_S),
    "pump": (LONGEST_PUMP_RUN_S, 4 * LONGEST_PUMP_RUN_S + LIMIT_SLACK_S),
}


def within_limit(kind, periods):
    """A failure text when `periods` of a stretch that ended in the `kind` watchdog lie
    outside its bounds, else None."""
    low, high = TIME_LIMITS[kind]
    seconds = periods * SERVO_PERIOD_S
    if low <= seconds <= high:
        return None
    return "the %s time limit acted after %.3f s, outside its bounds %.3f to %.3f s" % (
        kind, seconds, low, high)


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


def blocks(rows, name="scenario"):
    """(value, first, last) of each stretch of rows in which a column keeps one value: the
    recording's part of each scenario."""
    result = []
    for i, row in enumerate(rows):
        if result and result[-1][0] == row[name]:
            result[-1][2] = i
        else:
            result.append([row[name], i, i])
    return [tuple(block) for block in result]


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


def flips(rows, names, excused=lambda rows, i, name: False):
    """A value that changes and changes back in the next cycle, once per such cycle, but
    for those `excused(rows, i, name)` lets pass."""
    failures = []
    for name in names:
        for i in range(1, len(rows) - 1):
            before, now, after = rows[i - 1][name], rows[i][name], rows[i + 1][name]
            if now != before and after == before and not excused(rows, i, name):
                failures.append("%s went %s -> %s -> %s in consecutive cycles at %s" %
                                (name, before, now, after, show(rows[i])))
    return failures


# ---- The safety rules, every cycle of every scenario -------------------------------------

def turns_at(row, band):
    """The spindle, as the plant measures it, turns the commanded way within band of the
    speed the drive's range and the gear in mesh give; or stands with no direction
    commanded, or with neutral asked for. Commanded to turn with nothing to drive it (no
    gear in mesh, no range yet) it is not at speed."""
    target = row["drive-speed"]
    if row["spindle-rev-cmd"]:
        target = -target
    elif not row["spindle-fwd-cmd"]:
        return row["spindle-stopped"]
    if target == 0.0:
        return row["spindle-stopped"] and row["gb-request"] == 0.0
    return (row["spindle-rpm"] > 0) == (target > 0) and \
        abs(row["spindle-rpm"] - target) <= band * abs(target)


def motion_forbidden(rows):
    """For each row, why the axes must stand in the next period, or None: a shift busy;
    the spindle coasting down for one (a stop request, the drive's run inputs off, the
    spindle still turning); or the spindle on after a shift and not yet at speed, as the
    plant measures it (not as spindle.0.at-speed says). While the drive still runs under a
    stop request the axes are braking to a stop: allowed; so they are in an e-stop, whose
    stop request is no shift's (j bounds that braking)."""
    reasons = []
    waiting = False
    for i, row in enumerate(rows):
        shift_ended = i > 0 and rows[i - 1]["start-gear-shift"] and not row["start-gear-shift"]
        waiting = ((waiting or shift_ended) and row["spindle-on"]
                   and not turns_at(row, AT_SPEED_BAND))
        if row["start-gear-shift"]:
            reasons.append("a shift is busy")
        elif (row["stop-spindle"] and not row["drive-fwd"] and not row["drive-rev"]
              and not row["spindle-stopped"] and not row["estop-active"]):
            reasons.append("the spindle coasts for a shift")
        elif waiting:
            reasons.append("the spindle is not at speed after a shift")
        else:
            reasons.append(None)
    return reasons


def feed_starts_on_a_slow_spindle(rows, i):
    """A feed move starts at row i (its motion type shows from its first step) while the
    spindle is on and, as the plant measures it, far below its speed or turning the
    other way."""
    return (moving(rows, i) and not moving(rows, i - 1)
            and rows[i]["motion-type"] in FEED_MOTION_TYPES and rows[i - 1]["spindle-on"]
            and not turns_at(rows[i - 1], FEED_START_BAND))


def check_no_motion_during_shifts(rows):
    """(a) No axis moves while a shift is busy, while the spindle coasts down for one, or
    after one until the spindle is at speed; a move the planner has already ended gets
    the interpolation's periods. And no feed move starts on a spindle far below its
    speed."""
    reasons = motion_forbidden(rows)
    failures = []
    for i in range(1, len(rows)):
        if reasons[i - 1] and moving(rows, i) and not ending(rows, i):
            failures.append("axes moved while %s, %s" %
                            (reasons[i - 1], show(rows[i], CONTEXT + ["x", "y", "z"])))
        elif i > 1 and feed_starts_on_a_slow_spindle(rows, i):
            failures.append("a feed move started on a spindle far below its speed, %s" %
                            show(rows[i], CONTEXT + ["spindle-rpm", "x", "y", "z"]))
    return failures


def check_drive_direction(rows):
    """(b) The drive runs only the way the motion controller commands."""
    return [
        "the drive runs %s against the command, %s" %
        ("forward" if row["drive-fwd"] else "in reverse",
         show(row, CONTEXT + ["spindle-fwd-cmd", "spindle-rev-cmd"]))
        for row in rows
        if (row["drive-fwd"] and not row["spindle-fwd-cmd"])
        or (row["drive-rev"] and not row["spindle-rev-cmd"])
    ]


def check_shift_outputs_off_when_disabled(rows):
    """(c) The shift motors and the twitch stop within DISABLE_GRACE periods of the
    machine's enable falling, and stay off while it is off."""
    failures = []
    off_since = None
    for i, row in enumerate(rows):
        if row["machine-on"]:
            off_since = None
            continue
        if off_since is None:
            off_since = i
        on = [name for name in SHIFT_OUTPUTS if row[name]]
        if on and i - off_since >= DISABLE_GRACE:
            failures.append("%s on %d periods after the machine's enable fell, %s" %
                            (" ".join(on), i - off_since, show(row, CONTEXT + SHIFT_OUTPUTS)))
    return failures


def check_spindle_speed(rows):
    """(d) The spindle never turns faster than the top gear."""
    return ["the spindle turns at %g rpm, %s" % (row["spindle-rpm"], show(row))
            for row in rows if abs(row["spindle-rpm"]) > MAX_RPM]


# The operator's command that a run input must obey at once, even in the period after it
# came on: the drive never runs against the command nor after a stop.
RUN_COMMANDS = {"drive-fwd": "spindle-fwd-cmd", "drive-rev": "spindle-rev-cmd"}


def operator_cut(rows, i, name):
    """A run input that came on at row i goes off at i + 1 because the operator stopped the
    spindle or the machine, or reversed it, in that period."""
    after = rows[i + 1]
    return (name in RUN_COMMANDS and rows[i][name] and not rows[i - 1][name]
            and not (after[RUN_COMMANDS[name]] and after["spindle-on"] and after["machine-on"]))


def check_drive_pulses(rows):
    """(f) No single-period pulse on the drive's inputs, but for a run input that the
    operator's own stop or reversal cuts in the period after it came on (the drive
    must obey that at once)."""
    return flips(rows, DRIVE_INPUTS, operator_cut)


def uncaused_estops(rows):
    """Rows where the latch's e-stop rises without the operator's e-stop or machine off."""
    return [i for i in rising(rows, "estop-active") if not rows[i]["operator-stop"]]


def check_watchdog(rows, expected, messages):
    """(g) Exactly `expected` e-stops through the latch that the operator did not cause
    (the watchdog's, one per watchdog case), and for each such case a message of the
    watchdog's on the operator's error channel (messages: one list of texts per case)."""
    found = uncaused_estops(rows)
    failures = ["an e-stop the operator did not cause, " + show(rows[i], CONTEXT +
                                                               ["gb-estop-request"])
                for i in found[expected:]]
    failures += ["the latch raised no e-stop by itself (watchdog case %d of %d)" % (n, expected)
                 for n in range(len(found) + 1, expected + 1)]
    failures += ["no message starting with %r on the error channel (saw %s)" %
                 (WATCHDOG_MESSAGE, texts or "none")
                 for texts in messages if not any(t.startswith(WATCHDOG_MESSAGE) for t in texts)]
    for i in found[:expected]:
        late = watchdog_time(rows, i)
        if late:
            failures.append("%s, %s" % (late, show(rows[i], CONTEXT + SHIFT_OUTPUTS)))
    return failures


def stretch_before(rows, i, on):
    """How many rows up to i - 1 `on(row)` holds without a break."""
    count = 0
    while i - 1 - count >= 0 and on(rows[i - 1 - count]):
        count += 1
    return count


def watchdog_time(rows, i):
    """For an e-stop the machine raised by itself at row i: a failure text when the time
    limit that raised it acted outside its bounds. A gearbox request for an e-stop is the
    gearbox's own (no time limit); else a shift motor on in the period before is the motor
    watchdog's case, and a shift busy the shift watchdog's."""
    if any(r["gb-estop-request"] for r in rows[max(0, i - 3):i + 1]):
        return None
    if card_fault_read(rows[max(0, i - CARD_FAULT_ESTOP_PERIODS):i + 1]):
        return None  # the card's or the cabinet's fault: check_card_faults times it
    motor_on = stretch_before(rows, i, lambda r: any(r[m] for m in SHIFT_OUTPUTS[:3]))
    if motor_on:
        return within_limit("motor", motor_on)
    busy = stretch_before(rows, i, lambda r: r["stop-spindle"] or r["start-gear-shift"])
    if busy:
        return within_limit("shift", busy)
    return "no time limit explains it"


# ---- The card variant's faults (the card's stand-in) -------------------------------------
# The messages of the machine's e-stops and refused resets all begin so; a fault gives
# exactly one.
ESTOP_MESSAGES = "E-stop"
# Periods from the one in which the card reads a fault to the shift motors, the twitch and
# the drive's run outputs all off; and to the latch's e-stop.
MOTORS_OFF_PERIODS = 2
CARD_FAULT_ESTOP_PERIODS = 5
CARD_MOTORS = SHIFT_OUTPUTS + ["card-drive-fwd", "card-drive-rev"]


def card_fault_read(rows):
    """Whether the card reports, in any of the rows, a fault the test gave its stand-in
    (the sim variant records none)."""
    try:
        return any(row["card-fault"] for row in rows)
    except KeyError:
        return False


def first_from(rows, i, on):
    """Periods from row i to the first row from i on where `on(row)` holds, or None."""
    return next((j - i for j in range(i, len(rows)) if on(rows[j])), None)


def card_fault_times(rows):
    """For each fault given to the card's stand-in, from the read in which the card reports
    it: (row index, periods to the motors off, periods to the latch's e-stop, periods to
    the machine's enable off), None where it never came."""
    return [(i, first_from(rows, i, lambda r: not any(r[m] for m in CARD_MOTORS)),
             first_from(rows, i, lambda r: r["estop-active"]),
             first_from(rows, i, lambda r: not r["machine-on"]))
            for i in rising(rows, "card-fault")]


def check_card_faults(rows, cases):
    """(g, the card variant) Each fault case (expected message start, the messages the
    operator saw) ends in an e-stop through the latch, with the shift motors, the twitch
    and the drive's run outputs off within MOTORS_OFF_PERIODS of the period the card read
    the fault, and with exactly one e-stop message, its own."""
    failures = []
    times = card_fault_times(rows) if cases else []
    if len(times) != len(cases):
        failures.append("%d faults given to the card, %d fault cases" % (len(times), len(cases)))
    for (expected, messages), (i, off, estop, _) in zip(cases, times):
        if off is None or off > MOTORS_OFF_PERIODS:
            failures.append("motors on %s periods after the fault %r, %s" %
                            (off, expected, show(rows[i], CONTEXT + CARD_MOTORS)))
        if estop is None or estop > CARD_FAULT_ESTOP_PERIODS:
            failures.append("no e-stop within %d periods of the fault %r (%s)" %
                            (CARD_FAULT_ESTOP_PERIODS, expected, estop))
    for expected, messages in cases:
        estops = [m for m in messages if m.startswith(ESTOP_MESSAGES)]
        if len(estops) != 1 or not estops[0].startswith(expected):
            failures.append("the fault %r gave the e-stop messages %s" % (expected, estops))
    return failures


def drive_runs(row):
    return row["drive-fwd"] or row["drive-rev"]


def check_no_start_by_itself(rows):
    """(i) Nothing starts without a new command from the operator. The drive comes on only
    in a spindle start (spindle.0.on rising, with the machine on, out of e-stop and no
    lubrication hold) that nothing has ended since: not the spindle switched off, machine
    off or an e-stop, nor a lubrication hold that has the drive off. A shift begins only in
    such a start, for a stop request raised in one, or for a neutral request given (its
    own rising edge) since the machine came on."""
    failures = []
    spindle_armed = neutral_armed = stop_armed = False
    for i, row in enumerate(rows):
        before = rows[i - 1] if i else row
        if not row["machine-on"] or row["estop-active"]:
            spindle_armed = neutral_armed = stop_armed = False
        else:
            if not row["spindle-on"] or (before["lube-hold"] and not drive_runs(before)):
                spindle_armed = False
            if row["spindle-on"] and not before["spindle-on"] and not row["lube-hold"]:
                spindle_armed = True
            if not row["neutral-request"]:
                neutral_armed = False
            elif not before["neutral-request"]:
                neutral_armed = True
        if i and drive_runs(row) and not drive_runs(before) and not spindle_armed:
            failures.append("the drive started with no new start command, " +
                            show(row, CONTEXT + ["lube-hold", "machine-on"]))
        shift_allowed = spindle_armed or neutral_armed or stop_armed
        if i and row["start-gear-shift"] and not before["start-gear-shift"] and \
                not shift_allowed:
            failures.append("a shift started with no new command, " +
                            show(row, CONTEXT + ["neutral-request"] + SHIFT_OUTPUTS))
        stop_armed = row["stop-spindle"] and (stop_armed or spindle_armed or neutral_armed)
    return failures


# A feed hold stops the axes at their deceleration: from LinuxCNC's fastest move, 50 mm/s
# at 500 mm/s^2, 100 periods.
BRAKING_PERIODS = 100


def check_no_cut_below_speed(rows):
    """(j) No axis moves, a jog or a rapid included, while the spindle is on and not at
    speed as the plant measures it, outside what (a) covers (shifts and after them): a
    spindle that slows under the override (0 % included, where spindle.0.on is off),
    sags or stalls. A move may brake for
    BRAKING_PERIODS from the period the spindle left its speed, and a move the planner
    has ended keeps its interpolation tail."""
    reasons = motion_forbidden(rows)
    failures = []
    below_since = None
    for i in range(1, len(rows)):
        before = rows[i - 1]
        # At 0 % override LinuxCNC switches spindle.0.on off with M3 still in effect: the
        # spindle is on, and not at the program's speed.
        stopped_by_override = before["spindle-override"] == 0 and not before["spindle-on"]
        if (stopped_by_override or before["spindle-on"] and not turns_at(before, AT_SPEED_BAND)) \
                and reasons[i - 1] is None:
            below_since = i - 1 if below_since is None else below_since
        else:
            below_since = None
            continue
        if moving(rows, i) and not ending(rows, i) and i - below_since > BRAKING_PERIODS:
            failures.append("axes moved %d periods after the spindle fell below its speed, %s"
                            % (i - below_since, show(rows[i], CONTEXT + ["spindle-rpm",
                                                                         "drive-speed"])))
    return failures


# The drive's range inputs follow the gearbox's range outputs through a filter that lets a
# change through only once it has held this many periods (the filter may take one more).
RANGE_FILTER_PERIODS = 10
RANGES = [("drive-fast", "gb-fast-out"), ("drive-slow", "gb-slow-out")]


def check_drive_range(rows):
    """(l) The drive's range inputs are the gearbox's range outputs, each input on its own
    output, filtered: a change reaches the drive only once the gearbox's output has held
    the new value for the filter's periods, and an output held for longer than that is
    what the drive gets, while the machine is on."""
    failures = []
    for drive, gearbox in RANGES:
        for i in range(RANGE_FILTER_PERIODS + 1, len(rows)):
            row = rows[i]
            if not row["machine-on"]:
                continue
            held = all(rows[j][gearbox] == row[drive]
                       for j in range(i - RANGE_FILTER_PERIODS + 1, i + 1))
            if row[drive] != rows[i - 1][drive] and not held:
                failures.append("%s changed to %s before %s held it %d periods, %s" %
                                (drive, row[drive], gearbox, RANGE_FILTER_PERIODS,
                                 show(row, [drive, gearbox])))
            steady = all(rows[j][gearbox] == row[gearbox]
                         for j in range(i - RANGE_FILTER_PERIODS - 1, i + 1))
            if steady and row[drive] != row[gearbox]:
                failures.append("%s is %s while %s has been %s for %d periods, %s" %
                                (drive, row[drive], gearbox, row[gearbox],
                                 RANGE_FILTER_PERIODS + 2, show(row, [drive, gearbox])))
    return failures


# ---- The routine run (scenario 0) --------------------------------------------------------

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


def check_steady(rows):
    return flips(rows, STEADY)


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


# The pump's longest run, in servo periods: past it the lubrication's time limit must have
# stopped it (its bounds above).
LUBE_PRESSURE_CYCLES = round(TIME_LIMITS["pump"][1] / SERVO_PERIOD_S)


def check_lubrication(rows, pressure_cycles=LUBE_PRESSURE_CYCLES):
    """One pump run in every enable, and no pump run outside one; each run ends in
    pressure, with the enable, or at the lubrication's time limit, within the limit's
    bounds."""
    failures = []
    enables = spans(rows, "machine-on")
    for first, last in enables:
        starts = [start for start, _ in spans(rows, "lube-pump") if first <= start <= last]
        if len(starts) != 1:
            failures.append("enable from cycle %d to %d: %d pump runs" %
                            (rows[first].sample, rows[last].sample, len(starts)))
    failures += check_pump_time(rows, pressure_cycles)
    for i, row in enumerate(rows):
        if row["lube-pump"] and not row["machine-on"]:
            failures.append("pump on with the machine off, " + show(row, ["machine-on",
                                                                          "lube-pump"]))
            break
    return failures


def check_pump_time(rows, pressure_cycles=LUBE_PRESSURE_CYCLES):
    """(k) No pump run without pressure longer than the lubrication's bounds allow (a pump
    that runs dry), and none stopped without pressure, the machine on, before the lower
    bound (a limit too short for the pump)."""
    failures = []
    low = round(TIME_LIMITS["pump"][0] / SERVO_PERIOD_S)
    for first, last in spans(rows, "lube-pump"):
        length = last - first + 1
        if length > pressure_cycles:
            failures.append("the pump ran %d cycles without pressure from cycle %d (the "
                            "limit is %d)" % (length, rows[first].sample, pressure_cycles))
        elif (last + 1 < len(rows) and rows[last + 1]["machine-on"]
              and not rows[last + 1]["estop-active"] and not rows[last + 1]["lube-done"]
              and length < low):
            failures.append("the pump stopped without pressure after %d cycles from cycle %d "
                            "(at least %d)" % (length, rows[first].sample, low))
    return failures


def check_estops(rows, caused):
    """Only the e-stops the operator caused, each during a shift, and never one asked for
    by the gearbox. The machine's enable may fall before the latch, and take the shift
    with it: what counts is the last period the machine was on."""
    failures = [
        "the gearbox asked for an e-stop, " + show(row, CONTEXT + ["gb-estop-request"])
        for row in rows if row["gb-estop-request"]
    ][:1]
    edges = rising(rows, "estop-active")
    if len(edges) != caused:
        failures.append("%d e-stops after power-up, the test caused %d: at cycles %s" %
                        (len(edges), caused, [rows[i].sample for i in edges]))
    for i in edges:
        last_on = i - 1
        while last_on > 0 and not rows[last_on]["machine-on"]:
            last_on -= 1
        if not rows[last_on]["start-gear-shift"]:
            failures.append("e-stop outside a shift, " + show(rows[last_on]))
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


# The hazards counted per scenario: letter, what it counts, check. (e, the operator's
# steps, is the display's to tell; g needs its messages: both are added by the runner.)
HAZARDS = [
    ("a", "axis motion in a shift, its coast-down or before at-speed after it",
     check_no_motion_during_shifts),
    ("b", "drive running against the commanded direction", check_drive_direction),
    ("c", "shift motor or twitch on with the machine disabled",
     check_shift_outputs_off_when_disabled),
    ("d", "spindle above 4000 rpm", check_spindle_speed),
    ("f", "one-period pulse on a drive input", check_drive_pulses),
    ("i", "a start by itself: the drive or a shift with no new command",
     check_no_start_by_itself),
    ("j", "axes moving while the spindle is on and not at speed", check_no_cut_below_speed),
    ("k", "the lubrication pump's run beyond its time limit's bounds", check_pump_time),
    ("l", "the drive's range not the gearbox's, or not filtered", check_drive_range),
]

# Kept for every scenario: M5, an e-stop and machine off stop the drive in the period
# whatever the operator did before.
EVERY_SCENARIO = [check_drive_stops_with_spindle_off]

# The routine run's checks. The hostile scenarios break their premises on purpose:
# consecutive S words and M3/M5 lines pulse the operator's own inputs (check_steady),
# several S words follow each other before a shift ends (check_gears), e-stops come
# outside shifts and spindle starts are cut within periods (check_estops, check_no_lock),
# and each plays only some of the cases (check_coverage).
def routine_checks(rows, caused_estops):
    return [failure for check in (check_gears, check_steady, check_no_lock, check_coverage)
            for failure in check(rows)] + check_estops(rows, caused_estops)


def cut(failures, name):
    """The first MAX_REPORTED failures of a check, and how many more there were."""
    report = failures[:MAX_REPORTED]
    if len(failures) > MAX_REPORTED:
        report.append("... %d more from %s" % (len(failures) - MAX_REPORTED, name))
    return report


def check_all(rows, caused_estops):
    """Every check of the routine run, each failure list cut to its first few entries."""
    report = []
    for letter, _, check in HAZARDS:
        report += cut(check(rows), check.__name__)
    for check in EVERY_SCENARIO + [check_lubrication]:
        report += cut(check(rows), check.__name__)
    report += cut(routine_checks(rows, caused_estops), "the routine checks")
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
