#!/usr/bin/python3
"""The machine test: LinuxCNC runs the simulator configuration (machine/sim.ini) headless
with our modules and plants, gcode_display.py plays the operator through a G-code
program and MDI, every servo period is recorded with sampler + halsampler, and
machine_checks.py checks the recording.

    gcode_test.py --config machine --modules DIR [--work DIR] [--keep]

DIR holds vantor_gearbox.so, lubrication_ostrel.so and the plant modules built for
LinuxCNC. LinuxCNC loads realtime modules only from its own module folder, so the run
happens in a private mount namespace (with its own IPC and process namespaces, so its
HAL shared memory and processes end with it) in which a folder holding the stock
modules and ours is mounted over that folder. As root, the realtime host needs a user to
fall back to (RTAPI_UID) and a FIFO folder that user can write.

Exit status: 0 when every check holds, 1 when one fails, 77 (skipped) when LinuxCNC is
not installed.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import machine_checks
import recording

HERE = os.path.dirname(os.path.abspath(__file__))
SKIPPED = 77
RUN_TIMEOUT_S = 120
FALLBACK_UID = 65534
CAUSED_ESTOPS = 1
OUR_MODULES = ["vantor_gearbox", "lubrication_ostrel", "plant_gearbox", "plant_spindle",
               "plant_lube"]
# Debian's own programs first: the display needs the Python the linuxcnc module is built
# for, not another one on the caller's PATH.
SYSTEM_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"


def linuxcnc_module_folder():
    """Where the installed LinuxCNC loads realtime modules from, as its start script
    says; None when LinuxCNC is not installed."""
    script = shutil.which("linuxcnc", path=SYSTEM_PATH)
    if script is None:
        return None
    with open(script, errors="replace") as text:
        match = re.search(r"^LINUXCNC_RTLIB_DIR=(\S+)", text.read(), re.MULTILINE)
    return match.group(1) if match and os.path.isdir(match.group(1)) else None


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


def prepare_modules(stock, ours, target):
    shutil.copytree(stock, target, symlinks=True)
    os.chmod(target, 0o755)
    for name in OUR_MODULES:
        shutil.copy2(os.path.join(ours, name + ".so"), target)


def run_linuxcnc(work, ini_path, modules, stock, log_path):
    fifo = os.path.join(work, "fifo")
    os.mkdir(fifo)
    os.chmod(fifo, 0o777)
    env = dict(os.environ, PATH=SYSTEM_PATH, RTAPI_UID=str(FALLBACK_UID),
               RTAPI_FIFO_PATH=os.path.join(fifo, ".rtapi_fifo"),
               MACHINE_TEST_RESULT=os.path.join(work, "display.log"),
               MACHINE_TEST_PROGRAM=os.path.join(HERE, "program.ngc"))
    env.pop("DISPLAY", None)
    inside = ("mount --make-rprivate / && mount --bind \"$1\" \"$2\" && "
              "exec linuxcnc -r \"$3\"")
    command = ["unshare", "--mount", "--ipc", "--pid", "--fork", "--mount-proc",
               "bash", "-c", inside, "machine-test", modules, stock, ini_path]
    with open(log_path, "w") as log:
        return subprocess.run(command, env=env, stdout=log, stderr=subprocess.STDOUT,
                              timeout=RUN_TIMEOUT_S, cwd=work).returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--config", required=True, help="the configuration folder")
    parser.add_argument("--modules", required=True, help="our modules, built for LinuxCNC")
    parser.add_argument("--work", help="work folder (default: a temporary one)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()

    stock = linuxcnc_module_folder()
    if stock is None:
        print("SKIPPED: LinuxCNC is not installed (no linuxcnc start script with a module "
              "folder); install linuxcnc-uspace to run the machine test")
        return SKIPPED
    if os.geteuid() != 0:
        print("FAILED: the machine test mounts our modules into LinuxCNC's module folder "
              "in a private mount namespace, which needs root")
        return 1

    work = args.work or tempfile.mkdtemp(prefix="machine-test-")
    os.makedirs(work, exist_ok=True)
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
    prepare_modules(stock, os.path.abspath(args.modules), os.path.join(work, "modules"))

    log_path = os.path.join(work, "linuxcnc.log")
    started = time.monotonic()
    status = run_linuxcnc(work, ini_path, os.path.join(work, "modules"), stock, log_path)
    wall = time.monotonic() - started

    failures = []
    display_log = os.path.join(work, "display.log")
    if os.path.exists(display_log):
        with open(display_log) as text:
            played = text.read()
        print(played, end="")
        if not played.rstrip().endswith("PASS"):
            failures.append("the operator's steps did not all finish (display.log above)")
    else:
        failures.append("the display program never ran (LinuxCNC exit status %d)" % status)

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
