#!/usr/bin/env python3
"""Mutation check: does a set of test programs notice small faults put into the code it
covers?

Each mutant in mutants.txt replaces one piece of a source file by a faulty one. The
script copies the project's tracked files (as they are in the worktree) into a scratch
folder, builds them once, checks that the chosen test programs pass there, then for each
mutant in turn writes the faulty file, builds again and runs those programs' test cases
(ctest -L PROGRAM). A mutant is killed when a test fails or crashes, survives when all
pass; one that does not build is reported apart and left out of the score. The source
tree itself is never written.

  tests/mutation/mutate.py [--work DIR] [--programs P1,P2,...] [--jobs N] [--matrix]
                           [MUTANT_ID...]

--matrix runs every test on every mutant and names the tests that kill each, so a test
that alone kills a mutant can be told from one that others cover.

The default programs are those whose tests cover the mutated code; the score is the share
of built mutants killed.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DEFAULT_PROGRAMS = [
    "gear_tree_test", "gear_tree_memory_test", "lubrication_test", "gearbox_registration_test",
    "fault_sweep_test",
]


def read_mutants(path):
    """Blocks of '@ FILE', '- FIND', '+ REPLACE' lines, each after a '# ID: what' line;
    a line without a tag continues the text before it."""
    mutants = []
    current = None
    key = None
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("##"):
            key = None
            continue
        if line.startswith("# "):
            match = re.match(r"# (\S+): (.*)", line)
            if match:
                current = {"id": match.group(1), "what": match.group(2), "line": number}
                mutants.append(current)
            continue
        if current is None:
            sys.exit(f"{path}:{number}: a mutant starts with '# ID: what it breaks'")
        tag, _, text = line.partition(" ")
        if tag in ("@", "-", "+"):
            key = {"@": "file", "-": "find", "+": "replace"}[tag]
            current[key] = text
        elif key in ("find", "replace"):
            current[key] += "\n" + line
        else:
            sys.exit(f"{path}:{number}: expected '@ FILE', '- FIND' or '+ REPLACE'")
    for m in mutants:
        for key in ("file", "find", "replace"):
            if key not in m:
                sys.exit(f"{path}:{m['line']}: mutant {m['id']} lacks its '{key}' line")
    return mutants


def run(command, log, **kwargs):
    with open(log, "w") as out:
        return subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, **kwargs).returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", default="/tmp/vantor-mutation")
    parser.add_argument("--programs", default=",".join(DEFAULT_PROGRAMS))
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--mutants", default=str(Path(__file__).with_name("mutants.txt")))
    parser.add_argument("--matrix", action="store_true",
                        help="run every test on every mutant and list which tests kill it")
    parser.add_argument("ids", nargs="*")
    args = parser.parse_args()

    mutants = read_mutants(Path(args.mutants))
    if args.ids:
        mutants = [m for m in mutants if m["id"] in args.ids]
    work = Path(args.work)
    src, build = work / "src", work / "build"
    if src.exists():
        shutil.rmtree(src)
    src.mkdir(parents=True)
    tracked = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], check=True,
                             capture_output=True).stdout.decode().split("\0")
    for name in filter(None, tracked):
        if (ROOT / name).is_file():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, src / name)

    for m in mutants:
        text = (src / m["file"]).read_text()
        if text.count(m["find"]) != 1:
            sys.exit(f"mutant {m['id']}: '{m['find']}' occurs {text.count(m['find'])} times in "
                     f"{m['file']}, not once")

    programs = args.programs.split(",")
    label = "^(" + "|".join(programs) + ")$"
    build_cmd = ["cmake", "--build", str(build), "-j", str(args.jobs)]
    test_cmd = ["ctest", "--test-dir", str(build), "-L", label, "-j", str(args.jobs),
                "--timeout", "120"] + ([] if args.matrix else ["--stop-on-failure"])
    if run(["cmake", "-S", str(src), "-B", str(build), "-DVANTOR_BENCH=OFF"],
           work / "configure.log") != 0 or run(build_cmd, work / "build.log") != 0:
        sys.exit(f"the unmutated tree does not build (see {work})")
    if run(test_cmd, work / "baseline.log") != 0:
        sys.exit(f"the unmutated tree fails its tests (see {work}/baseline.log)")
    cases = subprocess.run(["ctest", "--test-dir", str(build), "-L", label, "-N"],
                           capture_output=True, text=True).stdout
    count = re.search(r"Total Tests: (\d+)", cases).group(1)
    print(f"mutation: {len(mutants)} mutants against {', '.join(programs)} ({count} test cases)")

    killed = survived = unbuilt = 0
    for m in mutants:
        path = src / m["file"]
        original = path.read_text()
        path.write_text(original.replace(m["find"], m["replace"]))
        log = work / f"{m['id']}.log"
        if run(build_cmd, log) != 0:
            verdict = "no build"
            unbuilt += 1
        elif run(test_cmd, log) != 0:
            verdict = "killed"
            killed += 1
        else:
            verdict = "SURVIVED"
            survived += 1
        path.write_text(original)
        os.utime(path)  # newer than the mutant's objects, so the next build recompiles it
        print(f"  {verdict:8}  {m['id']:24} {m['what']}", flush=True)
        if args.matrix and verdict == "killed":
            failed = re.findall(r"^\s*\d+ - (\S+) \(", log.read_text(), re.MULTILINE)
            print("            by " + (" ".join(sorted(failed)) or "(no test named)"), flush=True)
    run(build_cmd, work / "build.log")
    built = killed + survived
    print(f"mutation: {killed} of {built} killed ({100 * killed / max(built, 1):.0f} %), "
          f"{survived} survived, {unbuilt} did not build")
    return 0


if __name__ == "__main__":
    sys.exit(main())
