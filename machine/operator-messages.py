# AXIS reads this file at its start ([DISPLAY]USER_COMMAND_FILE) and runs it among its
# own names. It keeps the gearbox module's own lines out of the operator's message list,
# where the machine's configuration already puts one line in the machinist's words for
# each of them (vantor_interlock prints them):
#   - "EMERGENCY STOP condition detected!" comes at every e-stop and every machine off
#     (the gearbox is told of both, so that a shift stops at once), power-up included:
#     the operator sees the e-stop or machine off in AXIS itself, and a fault that caused
#     one has its own message;
#   - each "FATAL ERROR" line is followed by the configuration's "Gearbox: ..." message
#     for the same fault, and repeats while the e-stop is on its way.
# Those lines still go to LinuxCNC's log (AXIS's standard error) with the time, for the
# machine builder. Every other message reaches the list as AXIS shows it, at the bottom
# left, over the program's text, where it hides none of the gearbox panel's lamps (AXIS
# puts its list at the bottom right, over the panel).
import sys as _sys
import time as _time

_GEARBOX_ESTOP_ECHO = "vantor_gearbox: EMERGENCY STOP condition detected!"
_GEARBOX_FATAL = "vantor_gearbox FATAL ERROR: "


class _OperatorMessages:
    """The error channel as AXIS polls it, without the gearbox's own lines."""

    def __init__(self, channel):
        self._channel = channel

    def poll(self):
        while True:
            message = self._channel.poll()
            if not message:
                return message
            text = message[1].strip()
            if text != _GEARBOX_ESTOP_ECHO and not text.startswith(_GEARBOX_FATAL):
                return message
            print("%s gearbox (not shown to the operator): %s" %
                  (_time.strftime("%H:%M:%S"), text), file=_sys.stderr)


# AXIS's error task polls the channel by this name.
e = _OperatorMessages(e)

_add_at_right = notifications.add


def _add_at_left(iconname, message):
    _add_at_right(iconname, message)
    notifications.place(relx=0, rely=1, x=4, y=-24, anchor="sw")


notifications.add = _add_at_left
