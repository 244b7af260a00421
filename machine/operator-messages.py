# AXIS reads this file at its start ([DISPLAY]USER_COMMAND_FILE) and runs it among its
# own names. It keeps out of the operator's message list the gearbox module's own lines,
# which either have a message of their own in the machinist's words (vantor_interlock
# prints them, with what to do) or leave the operator nothing to do:
#   - "EMERGENCY STOP condition detected!" comes at every e-stop and every machine off
#     (the gearbox is told of both, so that a shift stops at once), power-up included:
#     the operator sees the e-stop or machine off in AXIS itself, and a fault that caused
#     one has its own message;
#   - each "FATAL ERROR" line is followed by the interlock's "Gearbox: ..." message for
#     the same fault, and repeats while the e-stop is on its way;
#   - "WARNING: shaft motor at unexpected ... position!" comes when a shift starts from a
#     shaft between its sensors (after an e-stop in a shift, say): the gearbox drives it
#     on by itself, and the panel names the shaft while no gear is shown.
# Those lines go to LinuxCNC's log (AXIS's standard error) with the time, for the machine
# builder. Every other message reaches the list where AXIS puts it.
#
# AXIS documents no hook to filter its messages: this wraps the error channel AXIS polls
# (its global name `e`) and nothing else, so AXIS's list and its placing stay its own.
import sys as _sys
import time as _time

_GEARBOX_LOG_ONLY = ("vantor_gearbox: EMERGENCY STOP condition detected!",
                     "vantor_gearbox FATAL ERROR: ",
                     "vantor_gearbox: WARNING: shaft motor at unexpected ")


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
            if not text.startswith(_GEARBOX_LOG_ONLY):
                return message
            print("%s gearbox (log only): %s" % (_time.strftime("%Y-%m-%d %H:%M:%S"), text),
                  file=_sys.stderr, flush=True)

    def __getattr__(self, name):
        return getattr(self._channel, name)


e = _OperatorMessages(e)
