#!/usr/bin/python3
"""The machine test: LinuxCNC runs the simulator configuration (machine/sim.ini) headless
with our modules and plants, gcode_display.py plays the operator through a G-code
program and MDI, every servo period is recorded with sampler + halsampler, and
machine_checks.py checks the recording.

    gcode_test.py --config machine --realhost tests/realhost/realhost.sh --modules DIR
                  [--work EMPTY_DIR] [--keep]

DIR holds vantor_gearbox.so, lubrication_ostrel.so and the plant modules built for
LinuxCNC. realhost.sh runs LinuxCNC with them beside its stock modules, in namespaces of
its own that end with the run.

Exit status: 0 when every check holds, 1 when one fails, 77 (skipped, with the reason)
when LinuxCNC cannot run here.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import machine_checks
import recording

HERE = os.path.dirname(os.path.abspath(__file__))
SKIPPED = 77
RUN_TIMEOUT_S = 120
CAUSED_ESTOPS = 1
# Debian's own programs first: the display needs the Python the linuxcnc module is built
# for, not another one on the caller's PATH.
SYSTEM_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"


def prepare_config(source, target, display, record_hal):
    """A copy of the configuration whose display is ours and whose last HAL file records
    every period."""
    shutil.copytree(source, target)
    ini_path = os.path.join(target, "sim.ini")
    with open(ini_path) as ini:
        lines = ini.read().splitlines()
    last_halfile = max(i for i, line in enumerate(lines) if line.startswith("HALFILE"))
    lines.insert(last_halfile + 1, "HALFILE = " + record_hal)
    lines = ["DISPLAY = " + display if line.startswith("DISPLAY ") else line for line in lines]
    with open(ini_path, "w") as ini:
        ini.write("\n".join(lines) + "\n")
    return ini_path


def run_linuxcnc(realhost, modules, work, ini_path, log_path):
    env = dict(os.environ, PATH=SYSTEM_PATH,
               MACHINE_TEST_RESULT=os.path.join(work, "display.log"),
               MACHINE_TEST_PROGRAM=os.path.join(HERE, "program.ngc"))
    env.pop("DISPLAY", None)
    command = ["bash", realhost, "-C", work, modules, "--", "linuxcnc", "-r", ini_path]
    with open(log_path, "w") as log:
        # A session of its own, so that a run past its time is ended with everything it
        # started (the namespaces end with their first process).
        run = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT,
                               start_new_session=True)
        try:
            return run.wait(timeout=RUN_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
            return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--config", required=True, help="the configuration folder")
    parser.add_argument("--realhost", required=True, help="tests/realhost/realhost.sh")
    parser.add_argument("--modules", required=True, help="our modules, built for LinuxCNC")
    parser.add_argument("--work", help="an empty work folder (default: a temporary one)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()

    if shutil.which("linuxcnc", path=SYSTEM_PATH) is None:
        print("SKIPPED: LinuxCNC is not installed (no linuxcnc start script); "
              "apt-get install linuxcnc-uspace linuxcnc-uspace-dev")
        return SKIPPED

    work = args.work or tempfile.mkdtemp(prefix="machine-test-")
    os.makedirs(work, exist_ok=True)
    if os.listdir(work):
        print("gcode_test: the work folder %s is not empty" % work)
        return 2
    # The realtime host runs as the fallback user: it must reach and write the folder.
    os.chmod(work, 0o777)
    recording_path = os.path.join(work, "recording.txt")
    record_hal = os.path.join(work, "record.hal")
    with open(record_hal, "w") as hal:
        hal.write(recording.hal_file(recording_path))
    ini_path = prepare_config(os.path.abspath(args.config), os.path.join(work, "config"),
                              os.path.join(HERE, "gcode_display.py"), record_hal)
    # The interpreter keeps its parameters in the configuration folder.
    open(os.path.join(work, "config", "sim.var"), "a").close()
    os.chmod(os.path.join(work, "config"), 0o777)

    log_path = os.path.join(work, "linuxcnc.log")
    started = time.monotonic()
    status = run_linuxcnc(os.path.abspath(args.realhost), os.path.abspath(args.modules), work,
                          ini_path, log_path)
    wall = time.monotonic() - started
    if status == SKIPPED:
        with open(log_path) as log:
            print(log.read(), end="")
        return SKIPPED

    failures = []
    display_log = os.path.join(work, "display.log")
    if os.path.exists(display_log):
        with open(display_log) as text:
            played = text.read()
        print(played, end="")
        if not played.rstrip().endswith("PASS"):
            failures.append("the operator's steps did not all finish (display.log above)")
    else:
        failures.append("the display program never ran (LinuxCNC exit status %s)" % status)
    if status is None:
        failures.append("LinuxCNC still ran after %d s and was stopped" % RUN_TIMEOUT_S)

    rows = []
    try:
        rows = recording.read(recording_path)
    except (OSError, ValueError) as error:
        failures.append("recording: %s" % error)
    if rows:
        failures += machine_checks.check_all(rows, CAUSED_ESTOPS)
        for name, value in machine_checks.figures(rows).items():
            print("%-28s %s" % (name, value))
    print("%-28s %.1f s" % ("wall time", wall))

    if failures:
        with open(log_path, errors="replace") as log:
            print("---- LinuxCNC output (last 40 lines) ----")
            print("".join(log.readlines()[-40:]), end="")
        print("---- failures ----")
        for failure in failures:
            print("FAIL:", failure)
        print("work folder:", work)
    elif not args.keep and not args.work:
        shutil.rmtree(work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
