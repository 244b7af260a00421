# The GUI test's AXIS hook ([DISPLAY]USER_COMMAND_FILE of the test's copy of the
# configuration): runs the configuration's own file, then writes each message AXIS adds
# to its message list to GUI_TEST_MESSAGES, one line each, as the operator reads it.
import os as _os

_own = _os.environ["GUI_TEST_CONFIG_HOOK"]
exec(compile(open(_own).read(), _own, "exec"))

_shown_add = notifications.add


def _logged_add(iconname, message):
    with open(_os.environ["GUI_TEST_MESSAGES"], "a") as shown:
        shown.write(message.replace("\n", " ") + "\n")
    return _shown_add(iconname, message)


notifications.add = _logged_add
