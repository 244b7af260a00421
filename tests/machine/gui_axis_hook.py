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


def _write_window_size():
    """The size AXIS's window asks for and the size it has, with the panel in it."""
    path = _os.environ["GUI_TEST_WINDOW"]
    with open(path + ".new", "w") as size:
        size.write("%d %d %d %d\n" % (root_window.winfo_reqwidth(),
                                      root_window.winfo_reqheight(),
                                      root_window.winfo_width(), root_window.winfo_height()))
    # Whole or not at all, for the display program that reads it.
    _os.replace(path + ".new", path)
    root_window.after(1000, _write_window_size)


root_window.after(1000, _write_window_size)
