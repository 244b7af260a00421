#!/usr/bin/env python3
"""Random HAL files run in LinuxCNC's realtime host and in halsim, compared every cycle.

Each file loads a random choice of the supported stock components (with random count=,
names=, num_chan= and their other module parameters), our modules and plants, one or two
threads, and wires them with random nets of every legal kind: one writer with readers
(chains, fan-out, feedback through the same component), I/O pins together, readers driven
by sets, signals joined in several commands, arrows either way, pins taken off again
(unlinkp) and signals deleted (delsig), the older linkps/linksp/linkpp forms, pins
and parameters set before and after they are linked. The stimulus is timed: siggen
channels among the components, and inputs set during the run (in the real host by
halcmd at moments of the run, in halsim at the cycles the real recording shows them
taking effect). Both hosts list the setup (show comp, pin, sig, param, funct, thread and
save allu, masked by normalize_show.sh: the component ids and owners are compared, with
programs started between the loads, which take ids in the real host) and record it from
the first cycle: the real
host with sampler and halsampler, one FIFO per thread at its end, halsim with sample.
A fifth of the files end in a line the real host refuses (a second writer, a type
mismatch, a bad value, an unknown name, ...): both hosts must refuse it, at that line.
The lines take the shapes halcmd reads alike: continued at any place, longer than its
1023-byte read, types in any letter case, values past 32 and 64 bits and floats of many
digits, aliases taken away by either name, the threads module's default thread.
With two threads no signal joins them: the real host runs its threads unsynchronised
when it is not realtime, so only each thread's own pins are compared, in its own cycles.

Usage:
  random_hal.py run --halsim H --modules M --real-modules R --work W [--seed S]
                [--files N] [--cycles C] [--jobs J]
      N files from seeds S, S+1, ... (S from VANTOR_RANDOM_HAL_SEED, else the clock);
      prints the seed first, and for a failing file the one-line command that reruns it
      and shrinks it.
  random_hal.py shrink ... --seed FILE_SEED
      reruns one file and removes setup lines while the difference stays; writes the
      smallest file it found, in halcmd syntax, to W/minimal.hal.
  random_hal.py components
      prints the supported stock components, one a line (what halsim(1) lists).
  random_hal.py check-list --man halsim.1 --cmake "and2 or2 ..."
      checks that halsim(1), this generator and VANTOR_STOCK_COMPONENTS list the same.
"""
import argparse
import concurrent.futures
import os
import random
import re
import shlex
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# The stock components halsim runs cycle for cycle as the real host: module name, and how
# its instances are made ("count": count=/names=, "chan": num_chan=/names=, or a
# parameter of its own). Each is in every CI run's files, and in halsim(1)'s list.
COUNT, CHAN = "count", "chan"
STOCK = {
    "and2": COUNT, "or2": COUNT, "not": COUNT, "xor2": COUNT, "estop_latch": COUNT,
    "timedelay": COUNT, "oneshot": COUNT, "edge": COUNT, "debounce": "debounce",
    "mux2": COUNT, "scale": COUNT, "limit1": COUNT, "siggen": CHAN,
    "mux_generic": "mux_generic", "encoder": CHAN, "lowpass": COUNT, "pid": CHAN,
    "mult2": COUNT, "sum2": COUNT, "comp": COUNT, "wcomp": COUNT, "ddt": COUNT,
    "integ": COUNT, "hypot": COUNT, "abs": COUNT, "near": COUNT, "select8": COUNT,
    "conv_bit_float": COUNT, "conv_bit_s32": COUNT, "conv_bit_u32": COUNT,
    "conv_float_s32": COUNT, "conv_float_u32": COUNT, "conv_s32_bit": COUNT,
    "conv_s32_float": COUNT, "conv_s32_u32": COUNT, "conv_u32_bit": COUNT,
    "conv_u32_float": COUNT, "conv_u32_s32": COUNT, "bitslice": "bitslice",
    "counter": "counter", "flipflop": COUNT, "toggle": COUNT, "lut5": COUNT,
    "logic": "logic", "limit2": COUNT, "limit3": COUNT, "deadzone": COUNT,
    "minmax": COUNT, "sample_hold": COUNT, "updown": COUNT, "bitwise": COUNT,
    "invert": COUNT, "blend": COUNT, "mux4": COUNT,
}
OURS = ["vantor_gearbox", "lubrication_ostrel", "vantor_interlock", "plant_gearbox", "plant_spindle", "plant_lube"]
MAX_FIFO_PINS = 20  # the most pins one sampler FIFO records
# Pins left at their value: mux_generic reads past its inputs for a sel-int beyond them,
# which is memory outside the component in either host.
UNTOUCHED = re.compile(r"^mux-gen\.\d+\.sel-int$")


def instance_params(rng, module, tag):
    """The module parameters of a loadrt line: how many instances, or their names."""
    kind = STOCK.get(module)
    count = rng.randint(1, 3)
    names = ",".join(f"{tag}{k}" for k in range(count))
    if kind == COUNT:
        return [f"count={count}"] if rng.random() < 0.6 else [f"names={names}"]
    if kind == CHAN:
        return [f"num_chan={count}"] if rng.random() < 0.6 else [f"names={names}"]
    if kind == "counter":
        return [f"num_chan={count}"]
    if kind == "debounce":
        return ["cfg=" + ",".join(str(rng.randint(1, 3)) for _ in range(count))]
    if kind == "mux_generic":
        return ["config=" + ",".join(rng.choice("bfsu") + rng.choice("bfsu") +
                                     str(rng.randint(2, 6)) for _ in range(count))]
    if kind == "logic":
        gates = [hex(rng.choice([0x100, 0x200, 0x400, 0x800, 0x1000, 0x300]) | rng.randint(2, 4))
                 for _ in range(count)]
        return [f"count={count}", "personality=" + ",".join(gates)]
    if kind == "bitslice":
        return [f"count={count}", "personality=" + ",".join(str(rng.randint(1, 8))
                                                            for _ in range(count))]
    return []


def random_value(rng, type_):
    if type_ == "bit":
        return rng.choice(["TRUE", "FALSE", "1", "0", "True", "false"])
    if type_ == "float":
        return rng.choice([lambda: "0", lambda: "1", lambda: "-1", lambda: "0.5",
                           lambda: "%.4f" % rng.uniform(-20, 20), lambda: "%.3f" % rng.uniform(0, 5),
                           lambda: "1e70", lambda: "-3.5e58", lambda: "%d" % rng.randint(-3, 30),
                           lambda: "%.9f" % rng.uniform(-1, 1), lambda: "-1.234568e-300",
                           lambda: "12345678901.5"])()
    if type_ == "s32":
        return rng.choice([lambda: str(rng.randint(-5, 20)), lambda: "99999999999999999999",
                           lambda: "-99999999999999999999", lambda: "4294967297",
                           lambda: "0x1F"])()
    return rng.choice([lambda: str(rng.randint(0, 20)), lambda: "99999999999999999999",
                       lambda: "-1", lambda: "4294967296", lambda: "0x1F"])()


def notes_removed(text):
    return "\n".join(line for line in text.splitlines()
                     if not line.startswith(("Running with fallback_uid", "Note: Using POSIX")))


def run(command, cwd=None, timeout=120):
    try:
        result = subprocess.run(command, cwd=cwd, capture_output=True, text=True,
                                timeout=timeout, errors="replace")
    except subprocess.TimeoutExpired:
        return 124, "", "timed out after %d s" % timeout
    return result.returncode, result.stdout, notes_removed(result.stderr)


class Setup:
    """The inventory of a loaded setup, as halsim lists it."""

    def __init__(self, show):
        self.pins, self.params, self.functs = [], [], []
        section = None
        for line in show.splitlines():
            if line.endswith(":") and not line.startswith(" "):
                section = line
                continue
            words = line.split()
            if section == "Component Pins:" and len(words) >= 5 and words[0].isdigit():
                self.pins.append((words[4], words[1], words[2], int(words[0])))
            elif section == "Parameters:" and len(words) >= 5 and words[0].isdigit():
                self.params.append((words[4], words[1], words[2], int(words[0])))
            elif section == "Exported Functions:" and len(words) >= 6 and words[0].isdigit():
                self.functs.append((words[5], int(words[0])))


class HalFile:
    """One random file: setup lines, threads, and the pins each thread records."""

    def __init__(self, seed, cycles):
        self.seed = seed
        self.cycles = cycles
        self.loads = []   # loadrt lines (threads first)
        self.lines = []   # the rest of the setup
        self.threads = []  # [(name, asked period)]
        self.records = []  # per thread: [(pin, type)]
        self.clock = 0
        # Timed stimulus: (fraction of the run, input to set, value, recorded output).
        self.actions = []
        self.bad = None  # a last line the real host refuses: the file is checked for that


def generate(seed, cycles, halsim, modules, work):
    rng = random.Random(seed)
    f = HalFile(seed, cycles)
    base = rng.choice([250000, 500000, 1000000])
    f.clock = base
    f.threads = [("fast", base)]
    if rng.random() < 0.5:
        f.threads.append(("slow", int(base * rng.uniform(1.3, 4.4))))
    if len(f.threads) == 1 and base == 1000000 and rng.random() < 0.4:
        # The threads module's own first thread: thread1 at 1 ms.
        f.threads = [("thread1", base)]
        f.loads.append(rng.choice(["loadrt threads", "loadrt threads period1=1000000"]))
    else:
        f.loads.append("loadrt threads " + " ".join(
            f"name{k + 1}={name} period{k + 1}={period}"
            for k, (name, period) in enumerate(f.threads)))
    # Timed stimulus goes through components at the head of the first thread that copy an
    # input the script sets at a moment of the run onto a signal (scale for floats, or2 for
    # bits): the real host takes a setp at any point of a cycle, and every function of the
    # cycle then sees it in the same cycle, which the recording shows.
    timed = rng.random() < 0.7
    pool = sorted(set(STOCK) - ({"scale", "or2"} if timed else set()))
    chosen = rng.sample(pool, rng.randint(3, 7))
    if rng.random() < 0.7 and "siggen" not in chosen:
        chosen.append("siggen")
    chosen += [m for m in OURS if rng.random() < 0.15]
    rng.shuffle(chosen)
    for k, module in enumerate(chosen):
        f.loads.append(" ".join(["loadrt", module] + instance_params(rng, module, f"r{k}x")))
        if rng.random() < 0.2:  # halcmd starts a program: the real host's ids move on
            f.loads.append(rng.choice(["loadusr -w true", "loadusr true"]))
    holds = []  # (name, type)
    if timed:
        floats, bits = rng.randint(0, 2), rng.randint(0, 2)
        if floats + bits == 0:
            floats = 1
        holds = [(f"hold-f{k}", "float") for k in range(floats)] + \
                [(f"hold-b{k}", "bit") for k in range(bits)]
        if floats:
            f.loads.append("loadrt scale names=" + ",".join(h for h, t in holds if t == "float"))
        if bits:
            f.loads.append("loadrt or2 names=" + ",".join(h for h, t in holds if t == "bit"))

    # What the loads made, from halsim's listing (the show comparison checks it).
    os.makedirs(work, exist_ok=True)
    probe = os.path.join(work, "inventory.hal")
    with open(probe, "w") as out:
        out.write("\n".join(f.loads) + "\nshow pin\nshow param\nshow funct\n")
    status, out, err = run([halsim, "-T", "-M", modules, probe])
    if status != 0:
        raise RuntimeError(f"seed {seed}: halsim cannot load the generated modules:\n{err}")
    setup = Setup(out)
    functs = {name for name, _ in setup.functs}
    timing = {f + ".time" for f in functs} | {t + ".time" for t, _ in f.threads}

    # A component's functions all go to one thread; with two, no signal crosses them.
    hold_owners = {owner for name, owner in setup.functs if name.startswith("hold-")}
    owners = sorted({owner for _, owner in setup.functs} - hold_owners)
    thread_of = {owner: 0 for owner in hold_owners}
    for owner in owners:
        thread_of[owner] = rng.randrange(len(f.threads))
    if len(f.threads) == 2 and len(set(thread_of.values())) < 2 and len(owners) >= 2:
        thread_of[owners[0]] = 1 - thread_of[owners[0]]
    if len(f.threads) == 2 and 1 not in thread_of.values():
        f.threads.pop()
        f.loads[0] = f"loadrt threads name1={f.threads[0][0]} period1={base}"
        thread_of = {owner: 0 for owner in thread_of}
    counts = [0] * len(f.threads)
    functions = [(name, owner) for name, owner in setup.functs if not name.startswith("hold-")]
    rng.shuffle(functions)
    for name, owner in functions:
        t = thread_of[owner]
        n = counts[t]
        where = rng.random()
        if where < 0.5:
            position = ""
        elif where < 0.75:
            position = " " + str(rng.randint(1, n + 1))
        else:
            position = " " + str(-rng.randint(1, n + 1))
        f.lines.append(f"addf {name} {f.threads[t][0]}{position}")
        counts[t] += 1

    for name, _ in holds:
        f.lines.append(f"addf {name} {f.threads[0][0]} 1")
        if name.startswith("hold-f"):
            f.lines.append(f"setp {name}.gain 1")
    pins = [(name, type_, dir_, thread_of.get(owner, 0)) for name, type_, dir_, owner in setup.pins
            if name not in timing and owner in thread_of and not UNTOUCHED.match(name) and
            not name.startswith("hold-")]
    unlinked = {p[0] for p in pins}
    by = {}
    for name, type_, dir_, t in pins:
        by.setdefault((t, type_, dir_), []).append(name)
    for names in by.values():
        rng.shuffle(names)

    def take(t, type_, dir_):
        names = by.get((t, type_, dir_), [])
        return names.pop() if names else None

    # Values set before anything is linked: a pin's value goes with it into a new signal.
    for name, type_, dir_, t in pins:
        if dir_ in ("IN", "I/O") and rng.random() < 0.3:
            f.lines.append(f"setp {name} {random_value(rng, type_)}")
    # Each timed input drives a signal read by a few inputs of the first thread.
    for name, type_ in holds:
        readers = [p for p in (take(0, type_, "IN") for _ in range(rng.randint(1, 3))) if p]
        for pin in readers:
            unlinked.discard(pin)
        f.lines.append(f"net timed-{name} {name}.out => " + " ".join(readers)
                       if readers else f"net timed-{name} {name}.out")
    now = {name: "0" if type_ == "float" else "FALSE" for name, type_ in holds}
    for fraction in sorted(rng.uniform(0.15, 0.85) for _ in range(rng.randint(1, 4)) if holds):
        name, type_ = rng.choice(holds)
        if type_ == "float":
            value = rng.choice([v for v in ["1.5", "-2.25", "7", "0.125", "100", "0"] if v != now[name]])
            f.actions.append((fraction, f"{name}.in", value, f"{name}.out"))
        else:
            value = "TRUE" if now[name] == "FALSE" else "FALSE"
            f.actions.append((fraction, f"{name}.in0", value, f"{name}.out"))
        now[name] = value
    signal_number = 0
    signals = []  # (name, type, has a writer, pins)
    for _ in range(rng.randint(6, 20)):
        t = rng.randrange(len(f.threads))
        types = sorted({ty for (th, ty, _), names in by.items() if th == t and names})
        if not types:
            continue
        type_ = rng.choice(types)
        kind = rng.choice(["drive", "drive", "drive", "io", "readers", "lone"])
        if kind in ("drive", "lone"):
            writer = take(t, type_, "OUT")
            if writer is None:
                continue
            members = [writer] + [p for p in (take(t, type_, "IN") for _ in range(
                0 if kind == "lone" else rng.randint(1, 3))) if p]
        elif kind == "io":
            members = [p for p in (take(t, type_, "I/O") for _ in range(rng.randint(1, 3))) if p]
            members += [p for p in (take(t, type_, "IN") for _ in range(rng.randint(0, 2))) if p]
        else:
            members = [p for p in (take(t, type_, "IN") for _ in range(rng.randint(1, 3))) if p]
        if not members:
            continue
        signal = f"s{signal_number}"
        signal_number += 1
        for pin in members:
            unlinked.discard(pin)
        has_writer = kind in ("drive", "lone")
        form = rng.random()
        if form < 0.15 and len(members) == 2:
            f.lines.append(f"linkpp {members[0]} {members[1]}")
            signal = members[0]
        elif form < 0.35:
            f.lines.append(f"newsig {signal} {any_case(rng, type_)}")
            if not has_writer and rng.random() < 0.5:
                f.lines.append(f"sets {signal} {random_value(rng, type_)}")
            for pin in members:
                if rng.random() < 0.5:
                    f.lines.append(f"linkps {pin} {signal}")
                else:
                    f.lines.append(f"linksp {signal} {pin}")
        elif form < 0.6 and len(members) >= 2:
            split = rng.randint(1, len(members) - 1)
            f.lines.append(f"net {signal} " + " ".join(members[:split]))
            if not has_writer and rng.random() < 0.6:
                f.lines.append(f"sets {signal} {random_value(rng, type_)}")
            f.lines.append(f"net {signal} " + " ".join(members[split:]))
        else:
            if has_writer and len(members) > 1 and rng.random() < 0.3:
                f.lines.append(f"net {signal} " + " ".join(members[1:]) + f" <= {members[0]}")
            elif has_writer and len(members) > 1:
                f.lines.append(f"net {signal} {members[0]} => " + " ".join(members[1:]))
            else:
                f.lines.append(f"net {signal} " + " ".join(members))
        if not has_writer and rng.random() < 0.5:
            f.lines.append(f"sets {signal} {random_value(rng, type_)}")
        # Now and then a pin leaves again (it keeps the signal's value), or the signal goes.
        if rng.random() < 0.1:
            f.lines.append(f"delsig {signal}")
            unlinked.update(members)
            continue
        if len(members) > 1 and rng.random() < 0.15:
            leaving = members.pop()
            f.lines.append(f"unlinkp {leaving}")
            unlinked.add(leaving)
            has_writer = has_writer and leaving != members[0]
        signals.append((signal, type_, has_writer, members))
    # Inputs left alone get a value now and then; parameters too.
    for name, type_, dir_, t in pins:
        if name in unlinked and dir_ in ("IN", "I/O") and rng.random() < 0.25:
            f.lines.append(f"{name} = {random_value(rng, type_)}" if rng.random() < 0.2
                           else f"setp {name} {random_value(rng, type_)}")
    for name, type_, dir_, owner in setup.params:
        if dir_ == "RW" and not name.endswith(".tmax") and owner in thread_of and rng.random() < 0.3:
            f.lines.append(f"setp {name} {random_value(rng, type_)}")

    # An alias given and taken away again, by the alias or by the original name.
    for number, (name, type_, dir_, t) in enumerate(pins):
        if rng.random() < 0.05:
            alias = f"alias-{number}"
            f.lines.append(f"alias pin {name} {alias}")
            f.lines.append(f"unalias pin {rng.choice([alias, name])}")
    f.lines = [reshaped(rng, line) for line in f.lines]

    # Recorded: up to a FIFO's worth of each thread's pins, outputs first.
    f.records = []
    for t in range(len(f.threads)):
        mine = [(name, type_) for name, type_, dir_, th in pins if th == t]
        outputs = [p for p in mine if dict((n, d) for n, _, d, _ in pins)[p[0]] != "IN"]
        rest = [p for p in mine if p not in outputs]
        rng.shuffle(outputs)
        rng.shuffle(rest)
        timed_outputs = [(f"{name}.out", type_) for name, type_ in holds] if t == 0 else []
        f.records.append((timed_outputs + outputs + rest)[:MAX_FIFO_PINS])
    if rng.random() < BAD_FILES:
        f.bad = bad_line(rng, f, pins, unlinked, signals, setup, functs)
    return f


BAD_FILES = 0.2  # the share of files that end in a line the real host refuses


def any_case(rng, word):
    """The word in a random letter case, as halcmd takes a type."""
    return "".join(c.upper() if rng.random() < 0.5 else c for c in word)


def reshaped(rng, line):
    """The line as halcmd reads it alike: now and then continued at any place (the parts
    joined with nothing between) or padded with blanks past halcmd's 1023-byte read, which
    cuts it (the rest, blanks only, is an empty line of its own)."""
    shape = rng.random()
    if shape < 0.08 and len(line) > 2:
        at = rng.randint(1, len(line) - 1)
        return line[:at] + "\\\n" + line[at:]
    if shape < 0.11:
        return line + " " * rng.randint(1030 - len(line), 2100)
    return line


def halcmd_lines(entries):
    """The lines halcmd counts in these entries: each physical line, read 1023 bytes at a
    time with its newline, is one line per read."""
    return sum(len(part) // 1023 + 1 for entry in entries for part in entry.split("\n"))


def bad_line(rng, f, pins, unlinked, signals, setup, functs):
    """A last line that the real host refuses, made from what the file has."""
    def pick(items):
        return rng.choice(items) if items else None
    kind = lambda t, d: [p for p, ty, di, _ in pins if ty == t and di == d]
    out = pick([p for p, _, d, _ in pins if d == "OUT"])
    linked_in = pick([m for _, _, _, ms in signals for m in ms
                      if any(p == m and d == "IN" for p, _, d, _ in pins)])
    driven = pick([(n, t) for n, t, w, _ in signals if w])
    free = pick([(p, t) for p, t, d, _ in pins if p in unlinked and d in ("IN", "I/O")])
    any_signal = pick(signals)
    in_thread = pick([line.split()[1] for line in f.lines if line.startswith("addf ")])
    read_only = pick([n for n, _, d, _ in setup.params if d == "RO"])
    candidates = []
    if out:
        candidates.append(f"setp {out} 1")
    if linked_in:
        candidates.append(f"setp {linked_in} 0")
    if driven:
        candidates.append(f"sets {driven[0]} {random_value(rng, driven[1])}")
        second = pick([p for p in kind(driven[1], "OUT") if p in unlinked])
        if second:
            candidates.append(f"net {driven[0]} {second}")
        io = pick([p for p in kind(driven[1], "I/O") if p in unlinked])
        if io:
            candidates.append(f"net {driven[0]} {io}")
    if any_signal:
        name, type_, _, members = any_signal
        other = pick([p for p, t, d, _ in pins if t != type_ and p in unlinked])
        if other:
            candidates.append(f"net {name} {other}")
        candidates.append(f"newsig {name} {type_}")
        candidates.append(f"net other-{name} {members[0]}")
        candidates.append(f"net {members[0]} {members[-1]}")
    if free:
        pin, type_ = free
        wrong = {"bit": ["2", "yes", "\"1\"", "T"], "float": ["abc", "1.5x", "\"1.5\"", "--1"],
                 "s32": ["1.5", "x1", "\"3\""], "u32": ["1.5", "x1", "\"3\""]}[type_]
        candidates.append(f"setp {pin} {rng.choice(wrong)}")
        candidates.append(f"setp {pin} 1 2")
    if in_thread:
        candidates.append(f"addf {in_thread} {f.threads[0][0]}")
        candidates.append(f"addf {in_thread} nothread")
        candidates.append(f"addf {in_thread} {f.threads[0][0]} {len(f.lines) + 5}")
        candidates.append(f"delf {in_thread} nothread")
    if read_only:
        candidates.append(f"setp {read_only} 1")
    candidates += [
        "net", "newsig", "addf nosuch " + f.threads[0][0], "newsig q float32",
        f"loadrt {f.loads[1].split()[1]}", "loadrt nosuchmodule", "loadrt not count=1 bogus=1",
        "unlinkp nosuch.pin", "linkps nosuch.pin nosig", "getp nosuch", "gets nosuch",
        "show bogus", "delsig nosuch", "stype nosuch", "ptype nosuch",
        "loadrt threads name1=again period1=1000000", "net x " + " ".join(["a"] * 31),
        "bogus-command 1",
    ]
    return rng.choice(candidates)


SHOW = ["show comp", "show pin", "show sig", "show param", "show funct", "show thread",
        "save allu"]


def multiple(f):
    """How many of the first thread's periods the second runs in, as both hosts round."""
    if len(f.threads) < 2:
        return 1
    asked = f.threads[1][1]
    return max(1, asked // f.clock + (1 if asked % f.clock >= (f.clock + 1) // 2 else 0))


def linking_lines(f, setup_signals, prefix):
    """net lines that give every recorded pin a signal; prefix adds the sampler pin."""
    lines = []
    for t, record in enumerate(f.records):
        for k, (pin, _) in enumerate(record):
            sampler_pin = f" sampler.{t}.pin.{k}" if prefix else ""
            signal = setup_signals.get(pin)
            if signal is None:
                lines.append(f"net rec-{t}-{k} {pin}{sampler_pin}")
            elif prefix:
                # linksp, not net: a signal linkpp made has a pin's name, which net refuses.
                lines.append(f"linksp {signal} {sampler_pin.strip()}")
    return lines


def signals_of(show_text):
    """Pin -> signal from a 'show pin' listing."""
    result = {}
    for line in show_text.splitlines():
        words = line.split()
        if len(words) >= 7 and words[0].isdigit() and words[5] in ("<==", "==>", "<=>"):
            result[words[4]] = words[6]
    return result


def normalized(text):
    keep = [line for line in text.splitlines() if " log: " not in line]
    result = subprocess.run(["bash", os.path.join(HERE, "normalize_show.sh")],
                            input="\n".join(keep) + "\n", capture_output=True, text=True)
    return result.stdout


def show_part(text):
    """From 'Loaded HAL Components:' to the end of the save listing."""
    start = text.find("Loaded HAL Components:")
    end = text.find("# realtime thread/function links", start)
    return text[start:] if start >= 0 and end >= 0 else text


def compare(f, args, work):
    """Runs the file in both hosts. None when they agree, else what differs."""
    os.makedirs(work, exist_ok=True)
    setup = f.loads + f.lines
    # halsim first: its listing says which recorded pins have a signal already.
    if f.bad is not None:
        setup = setup + [f.bad]
    sim_lines = setup + SHOW
    with open(os.path.join(work, "sim-setup.hal"), "w") as out:
        out.write("\n".join(sim_lines) + "\n")
    status, sim_show, sim_err = run([args.halsim, "-T", "-M", args.modules, "sim-setup.hal"], work)
    real_probe = os.path.join(work, "real-setup.hal")
    with open(real_probe, "w") as out:
        out.write("\n".join(setup + SHOW) + "\n")
    real_command = ["bash", os.path.join(HERE, "realhost.sh"), "-C", work, args.real_modules,
                    real_probe]
    real_status, real_out, real_err = run(real_command)
    if real_status == 77:  # the real host cannot run here: the test is skipped, saying why
        print(real_out + real_err, end="", flush=True)
        raise SystemExit(77)
    real_failed = real_status != 0
    if f.bad is not None:
        return refusals_differ(f, status, sim_err, real_status, real_err)
    if status != 0 or real_failed:
        if status != 0 and real_failed:
            return None if args.accept_both_refuse else "both hosts refuse the file:\n" + sim_err
        return ("halsim " + ("refuses" if status else "accepts") + " the file, the real host " +
                ("refuses" if real_failed else "accepts") + " it:\n" + sim_err + real_err)
    a, b = normalized(show_part(real_out)), normalized(show_part(sim_show))
    if a != b:
        # In the real host a module loaded right after halcmd started a program may take
        # its id before halcmd has joined HAL again (a race of two processes): once more.
        real_status, real_out, real_err = run(real_command)
        a = normalized(show_part(real_out))
    if a != b:
        with open(os.path.join(work, "real.show"), "w") as out:
            out.write(a)
        with open(os.path.join(work, "sim.show"), "w") as out:
            out.write(b)
        first = next((x, y) for x, y in zip(a.splitlines() + [""], b.splitlines() + [""]) if x != y)
        return f"show differs (real.show, sim.show in {work}): real '{first[0]}', halsim '{first[1]}'"
    linked = signals_of(sim_show)

    m = multiple(f)
    counts = [f.cycles] + [f.cycles // m] * (len(f.threads) - 1)
    fifos = [r for r in f.records]
    cfg = ",".join("".join(type_[0] for _, type_ in record) for record in fifos)
    depth = ",".join(str(c + 1000) for c in counts)
    real = list(setup)
    real.append(f"loadrt sampler depth={depth} cfg={cfg}")
    for t in range(len(fifos)):
        real.append(f"addf sampler.{t} {f.threads[t][0]}")
    real += linking_lines(f, linked, True)
    with open(os.path.join(work, "record.sh"), "w") as out:
        script = [f"halsampler -c {t} -n {counts[t]} real.{t} &" for t in range(len(fifos))]
        run_s = f.cycles * f.clock / 1e9
        at = 0.0
        for fraction, pin, value, _ in f.actions:
            script.append(f"sleep {fraction * run_s - at:.3f}")
            script.append(f"halcmd setp {pin} {value}")
            at = fraction * run_s
        out.write("\n".join(script + ["wait"]) + "\n")
    real += ["start", "loadusr -w bash record.sh", "show pin sampler"]
    with open(os.path.join(work, "real.hal"), "w") as out:
        out.write("\n".join(real) + "\n")
    real_status, real_out, real_err = run(
        ["bash", os.path.join(HERE, "realhost.sh"), "-C", work, args.real_modules,
         os.path.join(work, "real.hal")])
    if real_status != 0:
        return "the real host failed on the recording:\n" + real_err
    overruns = [line for line in real_out.splitlines() if line.endswith("overruns") and
                line.split()[3] != "0"]
    if overruns:
        raise RuntimeError("the sampler FIFO overran (machine too busy): " + overruns[0])

    # The cycle each timed action took effect in, from the real recording; halsim sets
    # the input just before it.
    with open(os.path.join(work, "real.0")) as src:
        first_rows = [row.split() for row in src.read().splitlines()]
    columns = [pin for pin, _ in fifos[0]]
    replay, row, changed_at = [], 1, {}
    for _, pin, value, output in f.actions:
        c = columns.index(output)
        # Actions take effect in order: one on another input may share a cycle.
        start = max(row, changed_at.get(c, 0) + 1)
        row = next((r for r in range(start, len(first_rows))
                    if first_rows[r][c] != first_rows[r - 1][c]), None)
        if row is None:
            break  # it came after the recording
        changed_at[c] = row
        replay.append((row, pin, value))
    sim = list(setup) + linking_lines(f, linked, False)
    for t, record in enumerate(fifos):
        sim.append(f"sample sim.{t} " + " ".join(pin for pin, _ in record))
    sim.append("start")
    done = 0
    for row, pin, value in replay:
        if row > done:
            sim.append(f"run {row - done} cycles")
            done = row
        sim.append(f"setp {pin} {value}")
    if f.cycles > done:
        sim.append(f"run {f.cycles - done} cycles")
    f.actions_replayed = len(replay)
    with open(os.path.join(work, "sim.hal"), "w") as out:
        out.write("\n".join(sim) + "\n")
    status, _, sim_err = run([args.halsim, "-T", "-M", args.modules, "sim.hal"], work)
    if status != 0:
        return "halsim failed on the recording:\n" + sim_err
    values = 0
    for t in range(len(fifos)):
        with open(os.path.join(work, f"real.{t}")) as src:
            real_rows = src.read().splitlines()
        with open(os.path.join(work, f"sim.{t}")) as src:
            sim_rows = src.read().splitlines()
        if t > 0:
            sim_rows = sim_rows[::m]
        if len(real_rows) != counts[t] or len(sim_rows) < counts[t]:
            return f"thread {t}: {len(real_rows)} real rows, {len(sim_rows)} halsim rows of {counts[t]}"
        for row, (x, y) in enumerate(zip(real_rows, sim_rows)):
            if x != y:
                names = [pin for pin, _ in fifos[t]]
                cells = [(n, a, b) for n, a, b in zip(names, x.split(), y.split()) if a != b]
                return (f"thread {f.threads[t][0]} cycle {row + 1}: " +
                        ", ".join(f"{n} real {a} halsim {b}" for n, a, b in cells[:4]))
        values += counts[t] * len(fifos[t])
    f.values = values
    return None


def refusals_differ(f, status, sim_err, real_status, real_err):
    """A file with a bad last line: both hosts refuse it, at that line. None when so."""
    line = halcmd_lines(f.loads + f.lines) + 1
    sim_line = re.search(r"^sim-setup\.hal:(\d+): (?!loadusr (-w )?true: done at once)",
                         sim_err, re.M)
    real_line = re.search(r"real-setup\.hal:(\d+): (?!Warning)", real_err)
    f.values = 0
    f.actions_replayed = 0
    if status == 0 and real_status == 0:
        return None  # not bad after all: both accept it
    if status == 0 or real_status == 0:
        return (f"line {line} ({f.bad}): halsim " + ("accepts" if status == 0 else "refuses") +
                " it, the real host " + ("accepts" if real_status == 0 else "refuses") +
                " it:\n" + sim_err + real_err)
    sim_at = int(sim_line.group(1)) if sim_line else None
    real_at = int(real_line.group(1)) if real_line else line  # some refusals name no line
    if sim_at != line or real_at != line:
        return f"line {line} ({f.bad}): halsim refuses line {sim_at}, the real host line {real_at}"
    return None


def rerun_command(args, seed):
    return (f"python3 {os.path.join(HERE, 'random_hal.py')} shrink --halsim {args.halsim} "
            f"--modules {args.modules} --real-modules {args.real_modules} "
            f"--work {args.work}/shrink-{seed} --cycles {args.cycles} --seed {seed}")


def one(args, seed):
    work = os.path.join(args.work, f"file-{seed}")
    f = generate(seed, args.cycles, args.halsim, args.modules, work)
    problem = compare(f, args, work)
    return seed, f, problem


def command_run(args):
    seed = args.seed
    if seed is None:
        seed = int(os.environ.get("VANTOR_RANDOM_HAL_SEED", int(time.time()) % 1000000))
    print(f"random_hal: seed {seed}: {args.files} files of {args.cycles} cycles", flush=True)
    started = time.time()
    failures, values, cycles, actions, refused, components = [], 0, 0, 0, 0, set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for s, f, problem in pool.map(lambda k: one(args, seed + k), range(args.files)):
            components |= {line.split()[1] for line in f.loads[1:]}
            if problem:
                failures.append(s)
                print(f"random_hal: file seed {s} differs: {problem}\n  rerun and shrink: "
                      f"{rerun_command(args, s)}", flush=True)
            else:
                values += f.values
                actions += f.actions_replayed
                if f.bad is None:
                    cycles += f.cycles * len(f.threads)
                else:
                    refused += 1
    untried = sorted(set(STOCK) - components)
    print(f"random_hal: seed {seed}: {args.files - len(failures)} of {args.files} files alike "
          f"({refused} of them ending in a line both refuse there), {cycles} thread cycles, "
          f"{values} values compared, {actions} timed actions, show alike, in "
          f"{time.time() - started:.0f} s; stock components not drawn: {' '.join(untried) or 'none'}")
    return 1 if failures else 0


def command_shrink(args):
    f = generate(args.seed, args.cycles, args.halsim, args.modules, args.work)
    problem = compare(f, args, os.path.join(args.work, "try"))
    if not problem:
        print(f"random_hal: file seed {args.seed}: the hosts agree; nothing to shrink")
        return 0
    print(f"random_hal: file seed {args.seed}: {problem}\nshrinking {len(f.lines)} lines ...")
    args.accept_both_refuse = False
    step = max(1, len(f.lines) // 2)
    while step >= 1:
        k = len(f.lines) - step
        changed = False
        while k >= 0:
            trial = list(f.lines)
            del trial[k:k + step]
            saved = f.lines
            f.lines = trial
            records = f.records
            still = compare(f, args, os.path.join(args.work, "try"))
            if still and not still.startswith("both hosts refuse"):
                problem, changed = still, True
            else:
                f.lines = saved
                f.records = records
            k -= step
        if not changed:
            step //= 2
    minimal = os.path.join(args.work, "minimal.hal")
    with open(minimal, "w") as out:
        out.write(f"# random_hal.py file seed {args.seed}, shrunk: {problem.splitlines()[0]}\n")
        out.write("\n".join(f.loads + f.lines) + "\n")
        out.write("# recorded: " + " | ".join(" ".join(p for p, _ in r) for r in f.records) + "\n")
    print(f"random_hal: {len(f.lines)} lines left: {minimal}\n{problem}")
    return 1


def man_components(page):
    text = open(page).read()
    match = re.search(r"these run cycle for cycle as in the real host[^:]*:\n(.*?)\.\n", text, re.S)
    if not match:
        return []
    return re.findall(r"^\.BR (\S+) [,.]", match.group(1) + ".\n", re.M)


def command_check_list(args):
    ours = sorted(STOCK)
    page = sorted(man_components(args.man))
    cmake = sorted(args.cmake.split())
    ok = True
    for name, listed in (("halsim(1)", page), ("VANTOR_STOCK_COMPONENTS", cmake)):
        if listed != ours:
            ok = False
            print(f"random_hal: {name} lists {' '.join(sorted(set(listed) - set(ours))) or 'nothing'}"
                  f" that the generator does not, and leaves out "
                  f"{' '.join(sorted(set(ours) - set(listed))) or 'nothing'}")
    if ok:
        print(f"random_hal: halsim(1), VANTOR_STOCK_COMPONENTS and the generator list the same "
              f"{len(ours)} stock components")
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=["run", "shrink", "components", "check-list"])
    parser.add_argument("--halsim")
    parser.add_argument("--modules")
    parser.add_argument("--real-modules")
    parser.add_argument("--work")
    parser.add_argument("--seed", type=int)
    parser.add_argument("--files", type=int, default=40)
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--man")
    parser.add_argument("--cmake")
    args = parser.parse_args()
    args.accept_both_refuse = False
    if args.command == "components":
        print("\n".join(sorted(STOCK)))
        return 0
    if args.command == "check-list":
        return command_check_list(args)
    # The files draw LinuxCNC's stock components: without it neither host can load them.
    if not os.access("/etc/linuxcnc/rtapi.conf", os.R_OK):
        print("random_hal: skipped: LinuxCNC is not installed (no /etc/linuxcnc/rtapi.conf; make test installs it)")
        return 77
    args.halsim = os.path.abspath(args.halsim)
    args.modules = os.path.abspath(args.modules)
    args.real_modules = os.path.abspath(args.real_modules)
    args.work = os.path.abspath(args.work)
    if args.command == "shrink":
        if args.seed is None:
            parser.error("shrink needs --seed")
        return command_shrink(args)
    return command_run(args)


if __name__ == "__main__":
    sys.exit(main())
