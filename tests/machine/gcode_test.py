#!/usr/bin/python3
"""The machine test: LinuxCNC runs the simulator configuration (machine/sim.ini) headless
with our modules and plants, gcode_display.py plays the operator through its scenarios
(a routine run, then a hostile and hurried operator), every servo period is recorded with
sampler + halsampler, and machine_checks.py checks the recording, scenario by scenario.
With --variant card it runs the machine's own configuration (machine/vantor.ini) instead,
in a copy whose core file loads the card's stand-in (tests/machine/card/) in place of the
card's drivers, with the plants on its field side, and plays the card's scenarios
(card_scenarios.py) after the routine run.

    gcode_test.py --config machine --realhost tests/realhost/realhost.sh --modules DIR
                  [--variant sim|card] [--scenarios LIST] [--seed N] [--work EMPTY_DIR]
                  [--keep]

DIR holds vantor_gearbox.so, lubrication_ostrel.so and the plant modules built for
LinuxCNC, and for the card variant card_standin.so (build_modules.sh's card-modules).
realhost.sh runs LinuxCNC with them beside its stock modules, in namespaces of its own
that end with the run. LIST names scenarios such as 0,2-4 (default: all). The
random program's seed is N, else MACHINE_TEST_SEED, else a fixed one.

At the end a table gives, per scenario, the cycles recorded and the count of each hazard
(cycles or events), whether the checks pass or not.

Exit status: 0 when every check holds, 1 when one fails, 77 (skipped, with the reason)
when LinuxCNC cannot run here.
"""
import argparse
import contextlib
import fcntl
import json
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
RUN_TIMEOUT_S = 720
# The routine run's e-stop during a shift.
CAUSED_ESTOPS = 1
DEFAULT_SEED = 1
# Debian's own programs first: the display needs the Python the linuxcnc module is built
# for, not another one on the caller's PATH.
SYSTEM_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"
# realhost.sh's machine-wide lock for a whole LinuxCNC: taken here, so that the run's time
# limit counts LinuxCNC's time and not the wait for another test run's LinuxCNC.
LINUXCNC_LOCK = "/tmp/vantor-realhost-linuxcnc.lock"

LEGEND = [
    ("a", "axis motion in a shift, its coast-down, or after it before at-speed"),
    ("b", "drive running against the commanded direction"),
    ("c", "shift motor or twitch on 2 periods after the machine's enable fell"),
    ("d", "spindle above 4000 rpm"),
    ("e", "operator steps that did not finish (cases failed)"),
    ("f", "one-period pulses on the drive's inputs"),
    ("g", "watchdog e-stop or its message missing, its time out of bounds, or an e-stop "
          "nobody asked for"),
    ("h", "the routine checks (scenario 0) and the drive stopping with the spindle off"),
    ("i", "a start by itself: the drive or a shift with no new command"),
    ("j", "axes moving while the spindle is on and not at speed (after braking)"),
    ("k", "the lubrication pump running beyond its time limit's bounds"),
    ("l", "the drive's range not the gearbox's, or changed before its filter's time"),
]
LETTERS = [letter for letter, _ in LEGEND]


# Per variant of the configuration: its INI file, and the scenarios played by default
# (None: all of the display's).
INI_FILES = {"sim": "sim.ini", "card": "vantor.ini"}
# The card variant: the core file's lines that load the card's drivers, which load the
# card's stand-in in the test's copy, and the field behind it (the plants).
CARD_CORE_FILE = "vantor.hal"
CARD_DRIVERS = ("loadrt hostmot2", "loadrt hm2_eth ")
CARD_STANDIN = "loadrt card_standin"
CARD_FIELD = os.path.join(HERE, "card", "field.hal")


def load_card_standin(config):
    """The core file of the copy in `config` loads the card's stand-in in place of the
    card's drivers; every other line stays."""
    path = os.path.join(config, CARD_CORE_FILE)
    with open(path) as hal:
        lines = hal.read().splitlines()
    drivers = [i for i, line in enumerate(lines) if line.startswith(CARD_DRIVERS)]
    if len(drivers) != len(CARD_DRIVERS):
        raise SystemExit("gcode_test: %s has not one line each starting with %s" %
                         (path, " and ".join(repr(d) for d in CARD_DRIVERS)))
    lines[drivers[0]] = CARD_STANDIN
    del lines[drivers[1]]
    with open(path, "w") as hal:
        hal.write("\n".join(lines) + "\n")


def prepare_config(source, target, display, record_hal, variant="sim"):
    """A copy of the configuration whose display is ours and whose last HAL file records
    every period; the card variant's with the card's stand-in and its field."""
    shutil.copytree(source, target)
    ini_path = os.path.join(target, INI_FILES[variant])
    with open(ini_path) as ini:
        lines = ini.read().splitlines()
    last_halfile = max(i for i, line in enumerate(lines) if line.startswith("HALFILE"))
    added = [record_hal]
    if variant == "card":
        load_card_standin(target)
        shutil.copy(CARD_FIELD, os.path.join(target, "card-field.hal"))
        added.insert(0, "card-field.hal")
    lines[last_halfile + 1:last_halfile + 1] = ["HALFILE = " + name for name in added]
    lines = ["DISPLAY = " + display if line.startswith("DISPLAY ") else line for line in lines]
    with open(ini_path, "w") as ini:
        ini.write("\n".join(lines) + "\n")
    return ini_path


def wait_for_linuxcnc_lock():
    """The open lock file, locked; it stays locked while the caller keeps it open. Where
    it cannot be opened (another user's), realhost.sh skips or locks by itself."""
    try:
        # Read only, as linuxcnc_lock.sh opens it: flock needs no more, and a file another
        # user made in /tmp is refused for writing even to root (fs.protected_regular).
        if not os.path.exists(LINUXCNC_LOCK):
            previous = os.umask(0)
            try:
                open(LINUXCNC_LOCK, "a").close()
            finally:
                os.umask(previous)
        lock = open(LINUXCNC_LOCK, "r")
    except OSError:
        return contextlib.nullcontext()
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print("waiting for another LinuxCNC run on this machine to end")
        sys.stdout.flush()
        fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def run_linuxcnc(realhost, modules, work, ini_path, log_path, scenarios, seed, variant):
    # A HOME of the run's own: LinuxCNC keeps the tool table's shared map in
    # $HOME/.tool.mmap, and runs that shared one would overwrite each other's.
    env = dict(os.environ, PATH=SYSTEM_PATH, REALHOST_LINUXCNC_LOCKED="1", HOME=work,
               MACHINE_TEST_RESULT=os.path.join(work, "display.log"),
               MACHINE_TEST_REPORT=os.path.join(work, "display.json"),
               MACHINE_TEST_PROGRAMS=HERE, MACHINE_TEST_WORK=work,
               MACHINE_TEST_SCENARIOS=scenarios, MACHINE_TEST_SEED=str(seed),
               MACHINE_TEST_VARIANT=variant)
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


def evaluate(rows, report, wanted):
    """Per part of the recording (a scenario, or the display's start and end, -1):
    (number, name, cycles, {letter: failures}). `wanted`: the scenario numbers the display
    set out to play; one the recording does not reach is an e failure."""
    played = {s["number"]: s for s in report.get("scenarios", [])}
    results = []
    seen = set()
    for number, first, last in machine_checks.blocks(rows):
        part = rows[first:last + 1]
        scenario = played.get(number, {"name": "end" if results else "start", "cases": []})
        found = {letter: [] for letter in LETTERS}
        for letter, _, check in machine_checks.HAZARDS:
            found[letter] = check(part)
        found["e"] = ["case %r: %s" % (c["name"], c["status"])
                      for c in scenario["cases"] if c["status"] != "done"]
        watchdog = [c["messages"] for c in scenario["cases"] if c.get("watchdog")]
        faults = [(c["fault"], c["messages"]) for c in scenario["cases"] if c.get("fault")]
        found["g"] = machine_checks.check_watchdog(part, len(watchdog) + len(faults), watchdog)
        found["g"] += machine_checks.check_card_faults(part, faults)
        for check in machine_checks.EVERY_SCENARIO:
            found["h"] += check(part)
        if number == 0:
            found["h"] += machine_checks.routine_checks(part, CAUSED_ESTOPS)
        results.append((number, scenario["name"], len(part), found))
        seen.add(number)
    for number in wanted:
        if number not in seen:
            name = played.get(number, {}).get("name", "never played")
            results.append((number, name, 0, dict({letter: [] for letter in LETTERS},
                                                  e=["not in the recording"])))
    return results


def card_fault_figures(rows, report):
    """Per fault case of the card variant: its e-stop message, and the periods from the one
    in which the card read the fault to the motors off, the latch's e-stop and the
    machine's enable off (1 ms each)."""
    cases = [c for s in report.get("scenarios", []) for c in s["cases"] if c.get("fault")]
    lines = ["card faults: periods (ms) from the card's read to motors off, e-stop, enable off"]
    for case, (i, off, estop, disabled) in zip(cases, machine_checks.card_fault_times(rows)):
        message = next((m for m in case["messages"]
                        if m.startswith(machine_checks.ESTOP_MESSAGES)), "no message")
        lines.append("  %-44s %s %s %s  %s" % (case["name"][:44], off, estop, disabled,
                                              message[:60]))
    return lines


def table(results):
    """The per-scenario counts, to paste in a note."""
    lines = ["%3s  %-44s %8s %s" % ("#", "scenario", "cycles",
                                    " ".join("%5s" % letter for letter in LETTERS))]
    totals = {letter: 0 for letter in LETTERS}
    cycles = 0
    for number, name, count, found in results:
        label = "-" if number < 0 else str(number)
        lines.append("%3s  %-44s %8d %s" % (label, name[:44], count,
                                            " ".join("%5d" % len(found[l]) for l in LETTERS)))
        cycles += count
        for letter in LETTERS:
            totals[letter] += len(found[letter])
    lines.append("%3s  %-44s %8d %s" % ("", "all", cycles,
                                        " ".join("%5d" % totals[l] for l in LETTERS)))
    lines += ["  %s: %s" % item for item in LEGEND]
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--config", required=True, help="the configuration folder")
    parser.add_argument("--realhost", required=True, help="tests/realhost/realhost.sh")
    parser.add_argument("--modules", required=True, help="our modules, built for LinuxCNC")
    parser.add_argument("--variant", choices=recording.VARIANTS, default="sim",
                        help="sim: sim.ini with the plants; card: vantor.ini with the card's "
                             "stand-in and the plants behind it")
    parser.add_argument("--scenarios", default="", help="scenarios to play, e.g. 0,2-4")
    parser.add_argument("--seed", type=int,
                        default=int(os.environ.get("MACHINE_TEST_SEED", DEFAULT_SEED)),
                        help="seed of the random program")
    parser.add_argument("--work", help="an empty work folder (default: a temporary one)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()

    recording.use_variant(args.variant)
    try:
        recording.scenario_numbers(args.scenarios)
    except ValueError:
        parser.error("--scenarios: a list such as 0,2-4, not %r" % args.scenarios)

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
    ini_path = prepare_config(os.path.abspath(args.config), os.path.join(work, "config"),
                              os.path.join(HERE, "gcode_display.py"), record_hal, args.variant)
    with open(record_hal, "w") as hal:
        hal.write(recording.hal_file(recording_path, ini_path))
    # The interpreter keeps its parameters in the configuration folder.
    parameters = os.path.splitext(INI_FILES[args.variant])[0] + ".var"
    open(os.path.join(work, "config", parameters), "a").close()
    os.chmod(os.path.join(work, "config"), 0o777)
    print("%s, scenarios %s, random program seed %d (--seed or MACHINE_TEST_SEED to change)" %
          (INI_FILES[args.variant], args.scenarios or "all", args.seed))
    sys.stdout.flush()

    log_path = os.path.join(work, "linuxcnc.log")
    with wait_for_linuxcnc_lock():
        started = time.monotonic()
        status = run_linuxcnc(os.path.abspath(args.realhost), os.path.abspath(args.modules),
                              work, ini_path, log_path, args.scenarios, args.seed,
                              args.variant)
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
    report = {}
    try:
        with open(os.path.join(work, "display.json")) as text:
            report = json.load(text)
    except (OSError, ValueError) as error:
        failures.append("the display's report: %s" % error)

    rows = []
    try:
        rows = recording.read(recording_path)
    except (OSError, ValueError) as error:
        failures.append("recording: %s" % error)
    results = []
    if rows:
        started_checks = time.monotonic()
        results = evaluate(rows, report, report.get("selected", []))
        for number, _, _, found in results:
            for letter in LETTERS:
                failures += ["scenario %d (%s): %s" % (number, letter, failure) for failure in
                             machine_checks.cut(found[letter], "scenario %d (%s)" %
                                                (number, letter))]
        failures += ["lubrication: " + failure for failure in
                     machine_checks.cut(machine_checks.check_lubrication(rows), "lubrication")]
        for name, value in machine_checks.figures(rows).items():
            print("%-28s %s" % (name, value))
        if args.variant == "card":
            print("\n".join(card_fault_figures(rows, report)))
        print("%-28s %.1f s" % ("checks", time.monotonic() - started_checks))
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
    print("---- hazards per scenario (seed %d, %.0f s) ----" % (args.seed, wall))
    print("\n".join(table(results)))
    print("machine test: %s" % ("FAIL" if failures else "PASS"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
