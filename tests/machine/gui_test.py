#!/usr/bin/python3
"""The GUI test: LinuxCNC runs the simulator configuration (machine/sim.ini) with AXIS and
its gearbox panel on an X server of its own (Xvfb), and gui_display.py plays the
operator through AXIS's remote interfaces: a program with gear changes, a stuck shaft, a
lubrication fault, machine off and e-stop. At each step the panel's pins are checked
against the machine's, the messages AXIS shows against the faults, and a screenshot is
kept.

    gui_test.py --config machine --realhost tests/realhost/realhost.sh --modules DIR
                --shots DIR [--work EMPTY_DIR] [--keep]

DIR (--modules) holds our modules built for LinuxCNC; the screenshots go to --shots.
Exit status: 0 when every check holds, 1 when one fails, 77 (skipped, with the reason)
when LinuxCNC, Xvfb or the imaging library is not there, or not root.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SKIPPED = 77
# From LinuxCNC's start; the wait for another LinuxCNC run on the machine before it
# (realhost.sh queues them) is not counted.
RUN_TIMEOUT_S = 180
WAITING = "realhost: waiting for another LinuxCNC run"
SCREEN = "1024x768x24"
SYSTEM_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"
SYSTEM_PYTHON = "/usr/bin/python3"


def skip(reason):
    print("SKIPPED: " + reason)
    return SKIPPED


def prepare_config(source, target):
    """A copy of the configuration whose display is the test's, which starts AXIS, and
    whose AXIS hook also records the messages AXIS shows."""
    shutil.copytree(source, target)
    ini_path = os.path.join(target, "sim.ini")
    with open(ini_path) as ini:
        lines = ini.read().splitlines()
    replaced = {"DISPLAY": os.path.join(HERE, "gui_display.py"),
                "USER_COMMAND_FILE": os.path.join(HERE, "gui_axis_hook.py")}
    own_hook = None
    for i, line in enumerate(lines):
        key = line.split("=")[0].strip()
        if key in replaced:
            if key == "USER_COMMAND_FILE":
                own_hook = os.path.join(target, line.split("=", 1)[1].strip())
            lines[i] = "%s = %s" % (key, replaced[key])
    with open(ini_path, "w") as ini:
        ini.write("\n".join(lines) + "\n")
    return ini_path, own_hook


def start_xvfb():
    """Xvfb on a free display number; returns (process, ":N")."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN,
                             "-nolisten", "tcp"], pass_fds=[write_end],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as answer:
        number = answer.readline().strip()
    if not number:
        xvfb.kill()
        raise RuntimeError("Xvfb did not start")
    return xvfb, ":" + number


def wait_run(run, log_path):
    """The run's exit status, or None when it ran longer than RUN_TIMEOUT_S from
    LinuxCNC's start and was stopped with everything it started."""
    started = None
    while run.poll() is None:
        if started is None:
            with open(log_path, errors="replace") as log:
                if any(line.strip() and not line.startswith(WAITING) for line in log):
                    started = time.monotonic()
        elif time.monotonic() - started > RUN_TIMEOUT_S:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
            return None
        time.sleep(0.5)
    return run.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--config", required=True, help="the configuration folder")
    parser.add_argument("--realhost", required=True, help="tests/realhost/realhost.sh")
    parser.add_argument("--modules", required=True, help="our modules, built for LinuxCNC")
    parser.add_argument("--shots", required=True, help="folder for the screenshots")
    parser.add_argument("--work", help="an empty work folder (default: a temporary one)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()

    if shutil.which("linuxcnc", path=SYSTEM_PATH) is None:
        return skip("LinuxCNC is not installed; apt-get install linuxcnc-uspace")
    if os.geteuid() != 0:
        return skip("running LinuxCNC in its own namespaces needs root; as root: sudo make test")
    if shutil.which("Xvfb", path=SYSTEM_PATH) is None:
        return skip("no X server for the test; apt-get install xvfb xfonts-base")
    if subprocess.run([SYSTEM_PYTHON, "-c", "from PIL import ImageGrab"],
                      capture_output=True).returncode != 0:
        return skip("no imaging library for the screenshots; apt-get install python3-pil")

    work = args.work or tempfile.mkdtemp(prefix="gui-test-")
    os.makedirs(work, exist_ok=True)
    if os.listdir(work):
        print("gui_test: the work folder %s is not empty" % work)
        return 2
    os.chmod(work, 0o777)
    shots = os.path.abspath(args.shots)
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    ini_path, own_hook = prepare_config(os.path.abspath(args.config),
                                        os.path.join(work, "config"))
    open(os.path.join(work, "config", "sim.var"), "a").close()
    os.chmod(os.path.join(work, "config"), 0o777)
    report_path = os.path.join(work, "report.json")
    messages_path = os.path.join(work, "messages.txt")

    xvfb, display = start_xvfb()
    log_path = os.path.join(work, "linuxcnc.log")
    try:
        # LinuxCNC's start script itself sees no X display: with one, it would ask in a
        # dialog about a lock file a killed run left, and show its errors in another,
        # and wait for an answer. The display program hands it on to AXIS.
        env = dict(os.environ, PATH=SYSTEM_PATH, GUI_TEST_DISPLAY=display, HOME=work,
                   GUI_TEST_REPORT=report_path, GUI_TEST_SHOTS=shots,
                   GUI_TEST_MESSAGES=messages_path, GUI_TEST_CONFIG_HOOK=own_hook,
                   GUI_TEST_WINDOW=os.path.join(work, "window.txt"),
                   GUI_TEST_PROGRAM=os.path.join(HERE, "gui_program.ngc"))
        env.pop("DISPLAY", None)
        command = ["bash", os.path.abspath(args.realhost), "-C", work,
                   os.path.abspath(args.modules), "--", "linuxcnc", "-r", ini_path]
        with open(log_path, "w") as log:
            run = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT,
                                   start_new_session=True)
            status = wait_run(run, log_path)
    finally:
        xvfb.terminate()
        xvfb.wait()
    if status == SKIPPED:
        with open(log_path) as log:
            print(log.read(), end="")
        return SKIPPED

    failures = []
    report = {}
    try:
        with open(report_path) as text:
            report = json.load(text)
    except (OSError, ValueError) as error:
        failures.append("the display's report: %s" % error)
    for step in report.get("steps", []):
        print("%-32s %-8s %6.1f s  %s" % (step["name"], step["status"][:8], step["seconds"],
                                          os.path.basename(step.get("screenshot", "-"))))
        for message in step.get("new_messages", []):
            print("    AXIS shows: " + message)
        if step["status"] != "done":
            failures.append("%s: %s" % (step["name"], step["status"]))
    if report.get("status") != "PASS":
        failures.append("display: %s" % report.get("status", "no report"))
    if status is None:
        failures.append("LinuxCNC still ran after %d s and was stopped" % RUN_TIMEOUT_S)
    elif status != 0:
        failures.append("LinuxCNC exit status %s" % status)
    with open(log_path, errors="replace") as log:
        tracebacks = [line for line in log if line.startswith("Traceback")]
    if tracebacks:
        failures.append("%d Python tracebacks in LinuxCNC's output" % len(tracebacks))
    if "axis_up_s" in report:
        print("%-32s %.1f s" % ("AXIS up after", report["axis_up_s"]))
    print("%-32s %.1f s" % ("LinuxCNC run", report.get("seconds", 0.0)))
    print("screenshots in " + shots)
    if failures:
        with open(log_path, errors="replace") as log:
            print("---- LinuxCNC output (last 40 lines) ----")
            print("".join(log.readlines()[-40:]), end="")
        for failure in failures:
            print("FAIL:", failure)
        print("work folder:", work)
    elif not args.keep and not args.work:
        shutil.rmtree(work)
    print("GUI test: %s" % ("FAIL" if failures else "PASS"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
