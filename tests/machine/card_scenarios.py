"""The scenarios of the machine test's card variant: machine/vantor.ini on the card's
stand-in (tests/machine/card/), played by gcode_display.py after the routine run's.
Power-up with the drive unpowered; the hardware e-stop in a shift and in a feed move;
a watchdog bite in a shift; a drive alarm; lost packets; a smart-serial fault. Each fault
case gives one fault through the stand-in's pins, waits for the e-stop it must bring,
clears the fault, checks that nothing starts by itself, then resets and starts again.
"""
import time

import linuxcnc

STANDIN = "card-standin."
# The faults a test can give the card or its cabinet; the display clears them all for
# its known state.
FAULTS = [STANDIN + name for name in
          ("estop-pressed", "drive-alarm", "bite", "lose-packets", "sserial-fault")]
CARD = "hm2_7i92.0."
ZERO_SPEED_INPUT = CARD + "7i84.0.0.input-19"
HAS_BIT = CARD + "watchdog.has_bit"
RUN_STATE = CARD + "sserial.port-0.run_state"
PORT_RUNNING = 3

# The start of each fault's one e-stop message.
CHAIN_OPEN = "E-stop: machine e-stop chain open"
DRIVE_ALARM = "E-stop: spindle drive alarm"
WATCHDOG_BIT = "E-stop: Mesa card watchdog bit"
SSERIAL_FAULT = "E-stop: Mesa card smart-serial port 0 fault"
PACKET_ERRORS = "E-stop: Mesa card packet errors exceeded"
# A fault case sees its e-stop message, and the notice that the spindle needs a new start.
TOLERATE = ("E-stop", "Spindle")
FAULT_WAIT_S = 5.0
# The interlock takes the drive's alarm once the machine has been on for 2 s (the drive,
# powered at the reset, boots meanwhile).
DRIVE_ALARM_AFTER_S = 2.5
# The phase a shift's fault comes in, and the speed that ends it.
SHIFT_PHASE = "midrange-motor"
SHIFT_TARGET = 1600
# The display's namespace (its Stuck, its helpers), given to scenarios().
display = None


def wait_fault(op, message):
    """The fault's e-stop through the latch, the task in e-stop, and its message."""
    op.wait_for("e-stop from the fault", lambda: op.pin("estop-latch.fault-out"), FAULT_WAIT_S)
    op.note("latched e-stop at " + op.pins_text())
    op.wait_for("task in e-stop", lambda: op.stat.task_state == linuxcnc.STATE_ESTOP)
    op.wait_for("the message " + message,
                lambda: any(m.startswith(message) for m in op.messages()))
    axes_standing(op)


# How long the axes' positions must stay the same for them to count as standing.
STANDING_S = 0.1


def axes_standing(op):
    """Until the controller's positions have not changed for STANDING_S: an e-stop in a
    move ends its braking in the motion controller."""
    last = [None, 0.0]

    def standing():
        now = time.monotonic()
        position = tuple(op.stat.position[:3])
        if position != last[0]:
            last[:] = [position, now]
        return op.pin("motion.current-vel") == 0 and now - last[1] >= STANDING_S

    op.wait_for("the axes standing", standing)


def in_shift(g):
    def set_up(op):
        g.into_phase(op, SHIFT_PHASE)
        op.confirm(SHIFT_PHASE)
    return set_up


def in_feed(op):
    op.spindle_start("M3 S630")
    op.mdi("G1 X40 F300", wait=False)
    op.wait_for("the feed move under way", lambda: op.pin("motion.current-vel") > 0)


# The speeds of the cases with the spindle running: each another gear than the case
# before it ends in (the gearbox takes a request equal to its last one as met, whatever
# its sensors show).
PACKETS_SPEED = 1000
SSERIAL_SPEED = 800


def spindle_running(speed):
    def set_up(op):
        op.spindle_start("M3 S%d" % speed)
    return set_up


def drive_alarm_counts(op):
    """Spindle running, the machine on long enough for the drive's alarm to count."""
    op.spindle_start("M3 S630")
    op.wait_for("the machine on for %g s" % DRIVE_ALARM_AFTER_S,
                lambda: time.monotonic() - op.on_since >= DRIVE_ALARM_AFTER_S)


def has_bit_kept(op):
    if not op.pin(HAS_BIT):
        raise display.Stuck("has_bit cleared before the reset")


def has_bit_cleared(op):
    if op.pin(HAS_BIT):
        raise display.Stuck("has_bit still set after the reset")


def port_restarted(op):
    op.wait_for("smart-serial port 0 running", lambda: op.pin(RUN_STATE) == PORT_RUNNING)


def restart(speed):
    def play(op):
        op.mdi("M5")
        op.mdi("M3 S%d" % speed)
        op.wait_gear(speed, at_speed=True)
        op.wait_at_speed()
        op.mdi("G1 X5 F600")
        op.mdi("M5")
    return play


def fault_case(g, name, message, set_up, pin, speed=630, before_reset=None, after_reset=None):
    """Sets up, gives the fault (the stand-in's `pin`), waits for its e-stop; clears it:
    nothing starts; the reset and machine on: nothing starts; then M3 at `speed` and a
    feed move."""
    def play(op):
        set_up(op)
        op.set_pin(STANDIN + pin, 1)
        op.note("%s at %s" % (pin, op.pins_text()))
        wait_fault(op, message)
        op.set_pin(STANDIN + pin, 0)
        if before_reset:
            before_reset(op)
        op.nothing_starts(pin + " cleared")
        op.machine_on()
        if after_reset:
            after_reset(op)
        op.nothing_starts("machine on after " + pin)
        restart(speed)(op)

    gear = g.PHASES[SHIFT_PHASE].gear if speed == SHIFT_TARGET else g.HOME_GEAR
    return g.case(name, play, gear=gear, tolerate=TOLERATE, fault=message)


def power_up(g):
    """From power-up: in e-stop with the contactor open and the drive unpowered, so its
    zero-speed relay open, for longer than the shift's time limit: no message. Then the
    reset and machine on close the contactor, the drive boots, the spindle starts."""
    def play(op):
        op.wait_for("the task's first state, e-stop",
                    lambda: op.stat.task_state == linuxcnc.STATE_ESTOP)
        closed = [pin for pin in (STANDIN + "contactor", STANDIN + "drive-powered",
                                  ZERO_SPEED_INPUT) if op.pin(pin)]
        if closed:
            raise g.Stuck("at power-up, before the reset: %s" % " ".join(closed))
        hold = float(op.ini.find("GEARBOX", "SHIFT_TIMEOUT")) + 1.0
        end = time.monotonic() + hold
        op.wait_for("%g s in e-stop with the zero-speed relay open" % hold,
                    lambda: time.monotonic() >= end, hold + g.STEP_TIMEOUT_S)
        if op.pin(ZERO_SPEED_INPUT):
            raise g.Stuck("the zero-speed input closed without the drive powered")
        op.machine_on()
        op.wait_for("the contactor closed", lambda: op.pin(STANDIN + "contactor"))
        op.wait_for("the drive's zero-speed relay closed", lambda: op.pin(ZERO_SPEED_INPUT))
        op.note("contactor closed, drive powered")
        op.spindle_start("M3 S630")
        op.mdi("G1 X5 F600")
        op.mdi("M5")

    return g.case("power-up with the drive unpowered", play, gear=None)


def scenarios(g):
    """The card variant's table, from the display's namespace `g` (its helpers, and its
    routine scenario)."""
    global display
    display = g
    routine = next(s for s in g.SCENARIOS if s.number == 0)
    return [
        g.Scenario(20, "power-up with the drive unpowered", [power_up(g)]),
        routine,
        g.Scenario(21, "the hardware e-stop", [
            fault_case(g, "e-stop button in a shift", CHAIN_OPEN, in_shift(g), "estop-pressed",
                       speed=SHIFT_TARGET),
            fault_case(g, "e-stop button in a feed move", CHAIN_OPEN, in_feed, "estop-pressed"),
        ]),
        g.Scenario(22, "the card's watchdog", [
            fault_case(g, "watchdog bite in a shift", WATCHDOG_BIT, in_shift(g), "bite",
                       speed=SHIFT_TARGET, before_reset=has_bit_kept,
                       after_reset=has_bit_cleared),
        ]),
        g.Scenario(23, "the drive's alarm", [
            fault_case(g, "drive alarm with the spindle running", DRIVE_ALARM,
                       drive_alarm_counts, "drive-alarm"),
        ]),
        g.Scenario(24, "the card's packets", [
            fault_case(g, "lost packets with the spindle running", PACKET_ERRORS,
                       spindle_running(PACKETS_SPEED), "lose-packets", speed=PACKETS_SPEED),
        ]),
        g.Scenario(25, "the smart-serial port", [
            fault_case(g, "smart-serial fault with the spindle running", SSERIAL_FAULT,
                       spindle_running(SSERIAL_SPEED), "sserial-fault", speed=SSERIAL_SPEED,
                       after_reset=port_restarted),
        ]),
    ]
