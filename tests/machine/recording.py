"""The per-cycle recording of the machine test: which HAL values are recorded (one
sampler column each, named by the pin it records), the HAL file that records them, and
reading the file halsampler writes back into rows.

A column is defined by a pin, not by a signal, so that one test records any version of
the configuration: the HAL file nets each sampler pin to the signal its pin is on in the
configuration's own HAL files, or puts the pin on a signal of its own where it is on none
(halcmd refuses to net a pin that is linked already).
"""
import collections
import os

# The display program's own pins: it writes them, and the recording has them from the
# start, on signals of their own (the display comes up after the HAL files are loaded
# and connects its pins to these signals).
DISPLAY_COMPONENT = "gcode-test-display"
SCENARIO_PIN = DISPLAY_COMPONENT + ".scenario"
OPERATOR_STOP_PIN = DISPLAY_COMPONENT + ".operator-stop"
SPINDLE_OVERRIDE_PIN = DISPLAY_COMPONENT + ".spindle-override"

# name in the checks, sampler type (b bit, f float, s s32), the pin it records, and a
# signal recorded in its place where the configuration has one of that name (a filter
# between the pin and what the card would get).
Column = collections.namedtuple("Column", "name kind pin signal")


def column(name, kind, pin, signal=None):
    return Column(name, kind, pin, signal)


COLUMNS = [
    # The motion controller's spindle and axes.
    column("spindle-on", "b", "spindle.0.on"),
    column("spindle-fwd-cmd", "b", "spindle.0.forward"),
    column("spindle-rev-cmd", "b", "spindle.0.reverse"),
    column("speed-cmd", "f", "spindle.0.speed-out-abs"),
    column("at-speed", "b", "spindle.0.at-speed"),
    column("neutral-request", "b", "motion.digital-out-00"),
    column("feed-inhibit", "b", "motion.feed-inhibit"),
    column("jog-inhibit", "b", "motion.jog-inhibit"),
    column("current-vel", "f", "motion.current-vel"),
    column("motion-type", "s", "motion.motion-type"),
    column("program-line", "s", "motion.program-line"),
    column("machine-on", "b", "motion.motion-enabled"),
    column("jog-active", "b", "motion.jog-is-active"),
    # The gearbox.
    column("gb-enable", "b", "vantor-gearbox.spindle-enable"),
    column("gb-request", "f", "vantor-gearbox.spindle-speed-in-abs"),
    column("gear-rpm", "f", "vantor-gearbox.spindle-speed-out"),
    column("stop-spindle", "b", "vantor-gearbox.stop-spindle"),
    column("start-gear-shift", "b", "vantor-gearbox.start-gear-shift"),
    # The drive's standstill relay, as the plant gives it.
    column("spindle-stopped", "b", "plant-spindle.stopped"),
    column("gb-at-speed", "b", "vantor-gearbox.spindle-at-speed"),
    column("gb-fwd-out", "b", "vantor-gearbox.spindle-fwd-out"),
    column("gb-rev-out", "b", "vantor-gearbox.spindle-rev-out"),
    column("gb-fast-out", "b", "vantor-gearbox.spindle-fast-out"),
    column("gb-slow-out", "b", "vantor-gearbox.spindle-slow-out"),
    column("twitch-cw", "b", "vantor-gearbox.twitch-cw"),
    column("twitch-ccw", "b", "vantor-gearbox.twitch-ccw"),
    column("kusapin", "b", "vantor-gearbox.kusapin"),
    column("input-stage-motor", "b", "vantor-gearbox.input-stage-motor"),
    column("midrange-motor", "b", "vantor-gearbox.midrange-motor"),
    column("reducer-motor", "b", "vantor-gearbox.reducer-motor"),
    column("reverse-direction", "b", "vantor-gearbox.reverse-direction"),
    column("motor-lowspeed", "b", "vantor-gearbox.motor-lowspeed"),
    column("gb-estop-request", "b", "vantor-gearbox.estop-out"),
    column("gb-estop-in", "b", "vantor-gearbox.estop-in"),
    column("estop-active", "b", "estop-latch.fault-out"),
    # The I/O controller's view of the chain, and a joint's following error: what takes
    # the machine off besides the operator.
    column("estop-ok", "b", "iocontrol.0.emc-enable-in"),
    column("user-enable", "b", "iocontrol.0.user-enable-out"),
    column("x-ferror", "b", "joint.0.f-errored"),
    # The drive as it sees its inputs, and the spindle.
    column("drive-fwd", "b", "plant-spindle.forward"),
    column("drive-rev", "b", "plant-spindle.reverse"),
    column("drive-fast", "b", "vantor-gearbox.spindle-fast-out", signal="drive-fast"),
    column("drive-slow", "b", "vantor-gearbox.spindle-slow-out", signal="drive-slow"),
    # The speed the drive's range and the gear in mesh give (the drive takes no speed).
    column("drive-speed", "f", "plant-spindle.drive-speed"),
    column("spindle-rpm", "f", "plant-spindle.speed"),
    # Lubrication.
    # The pump as the field gets it (the module's request may be cut by a time limit).
    column("lube-pump", "b", "plant-lube.pump"),
    column("lube-pressure", "b", "lubrication-ostrel.lub-pressure-reached"),
    column("lube-done", "b", "lubrication-ostrel.last-machine-enable"),
    # The machine's lubrication hold of the spindle (its pin differs between versions of
    # the configuration; the signal does not).
    column("lube-hold", "b", "gb-lube-hold.out", signal="lube-hold-spindle"),
    # The joints' commands: any change is axis motion.
    column("x", "f", "joint.0.motor-pos-cmd"),
    column("y", "f", "joint.1.motor-pos-cmd"),
    column("z", "f", "joint.2.motor-pos-cmd"),
    # The display: the scenario it plays, and whether the operator has stopped the
    # machine (e-stop or machine off, until it is on again; TRUE from power-up).
    column("scenario", "s", SCENARIO_PIN),
    column("operator-stop", "b", OPERATOR_STOP_PIN),
    # The spindle override the display has set: at 0 % LinuxCNC switches spindle.0.on off
    # while M3 stays in effect.
    column("spindle-override", "f", SPINDLE_OVERRIDE_PIN),
]
SIM_COLUMNS = COLUMNS

# The card variant's own values (machine/vantor.ini on the card's stand-in): a fault the
# test gave the card or its cabinet, from the read in which the card reports it; the
# contactor; and the drive's run outputs as
# the servo thread writes them to the card (drive-fwd and drive-rev are the field's).
CARD_COLUMNS = [
    column("card-fault", "b", "card-standin.fault-read"),
    column("contactor", "b", "card-standin.contactor"),
    column("card-drive-fwd", "b", "hm2_7i92.0.7i84.0.0.output-08"),
    column("card-drive-rev", "b", "hm2_7i92.0.7i84.0.0.output-09"),
]
VARIANTS = ("sim", "card")


def use_variant(variant):
    """Records the columns of the configuration variant `variant` (one of VARIANTS) from
    now on, in this process."""
    global COLUMNS, FIFOS, INDEX
    COLUMNS = SIM_COLUMNS + (CARD_COLUMNS if variant == "card" else [])
    FIFOS = [COLUMNS[i:i + PER_FIFO] for i in range(0, len(COLUMNS), PER_FIFO)]
    INDEX = {col.name: i for i, col in enumerate(COLUMNS, 1)}


# Before the display writes them: no scenario, and the machine stopped as at power-up.
DISPLAY_START_VALUES = {SCENARIO_PIN: -1, OPERATOR_STOP_PIN: 1, SPINDLE_OVERRIDE_PIN: 1}


def scenario_numbers(text):
    """The scenario numbers a list such as "0,3-5" names, in order; None (all of them) for
    an empty list. Raises ValueError for anything else."""
    if not text.strip():
        return None
    numbers = []
    for part in text.split(","):
        first, dash, last = part.strip().partition("-")
        first, last = int(first), int(last) if dash else int(first)
        if first < 0 or last < first:
            raise ValueError(part)
        numbers += [n for n in range(first, last + 1) if n not in numbers]
    return numbers

# The sampler takes at most 20 values per FIFO: the columns are split over several, all
# sampled in the same period, each with its own halsampler and file.
PER_FIFO = 20
FIFOS = [COLUMNS[i:i + PER_FIFO] for i in range(0, len(COLUMNS), PER_FIFO)]
# A FIFO deep enough for halsampler to fall behind by a few seconds without a gap.
FIFO_DEPTH = 20000


def fifo_file(path, fifo):
    return "%s.%d" % (path, fifo)


def own_signal(col):
    return "rec-" + col.name


def display_signals():
    """{display pin: the signal the recording puts it on}, for the display to connect."""
    return {col.pin: own_signal(col) for col in COLUMNS if col.pin in DISPLAY_START_VALUES}


def halfiles(ini_path):
    """The HAL files that the INI's [HAL] HALFILE entries list, in order, as paths."""
    folder = os.path.dirname(os.path.abspath(ini_path))
    section = None
    files = []
    with open(ini_path) as ini:
        for raw in ini:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line.strip("[]").strip()
            elif section == "HAL" and "=" in line:
                key, value = (part.strip() for part in line.split("=", 1))
                if key == "HALFILE":
                    files.append(os.path.join(folder, value))
    return files


def hal_commands(path):
    """The words of each command of a HAL file: comments dropped, continued lines joined."""
    with open(path) as hal:
        text = hal.read().replace("\\\n", " ")
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if words:
            yield words


def links(ini_path):
    """(the signal each pin is linked to, every signal's name), from the net, linksp and
    linkps commands of the configuration's HAL files."""
    pin_signal = {}
    signals = set()
    for path in halfiles(ini_path):
        for words in hal_commands(path):
            pins = []
            if words[0] == "net" and len(words) > 1:
                signal = words[1]
                pins = [w for w in words[2:] if w not in ("=>", "<=", "<=>")]
            elif words[0] == "linksp" and len(words) == 3:
                signal, pins = words[1], [words[2]]
            elif words[0] == "linkps" and len(words) == 3:
                signal, pins = words[2], [words[1]]
            else:
                continue
            signals.add(signal)
            for pin in pins:
                pin_signal.setdefault(pin, signal)
    return pin_signal, signals


def hal_file(output_path, ini_path):
    """The HAL file that records every column in every servo period. Loaded last, so the
    samplers run after every other function and record the values of the period."""
    pin_signal, signals = links(ini_path)
    lines = [
        "# Every servo period of the machine test, one sampler column per value.",
        "loadrt sampler depth=%s cfg=%s" %
        (",".join(str(FIFO_DEPTH) for _ in FIFOS),
         ",".join("".join(col.kind for col in fifo) for fifo in FIFOS)),
    ]
    for fifo, columns in enumerate(FIFOS):
        lines.append("addf sampler.%d servo-thread" % fifo)
        for index, col in enumerate(columns):
            sampler_pin = "sampler.%d.pin.%d" % (fifo, index)
            if col.signal in signals:
                lines += ["# %s: the filtered signal %s" % (col.name, col.signal),
                          "net %s %s" % (col.signal, sampler_pin)]
            elif col.pin in pin_signal:
                lines += ["# %s: %s" % (col.name, col.pin),
                          "net %s %s" % (pin_signal[col.pin], sampler_pin)]
            elif col.pin in DISPLAY_START_VALUES:
                lines += ["# %s: %s, connected by the display" % (col.name, col.pin),
                          "net %s %s" % (own_signal(col), sampler_pin),
                          "sets %s %g" % (own_signal(col), DISPLAY_START_VALUES[col.pin])]
            else:
                lines += ["# %s: %s, on no signal in the configuration" % (col.name, col.pin),
                          "net %s %s %s" % (own_signal(col), col.pin, sampler_pin)]
    for fifo in range(len(FIFOS)):
        lines.append("loadusr halsampler -c %d -t %s" % (fifo, fifo_file(output_path, fifo)))
    return "\n".join(lines) + "\n"


INDEX = {col.name: i for i, col in enumerate(COLUMNS, 1)}


class Row(tuple):
    """One servo period: the sample number and each column by name (bits as bool,
    integers as int), row[name]. A tuple, so that a recording of minutes fits in memory."""
    __slots__ = ()

    def __new__(cls, sample, values):
        """values: {column name: value} for every column."""
        return tuple.__new__(cls, [sample] + [values[col.name] for col in COLUMNS])

    @classmethod
    def of_list(cls, sample, values):
        """A row from the values in column order."""
        return tuple.__new__(cls, [sample] + values)

    @property
    def sample(self):
        return tuple.__getitem__(self, 0)

    def __getitem__(self, name):
        return tuple.__getitem__(self, INDEX[name])

    def values(self):
        return {col.name: tuple.__getitem__(self, i) for i, col in enumerate(COLUMNS, 1)}


def read_fifo(path, columns):
    """(sample number, values in column order) per line of one halsampler file. A gap in
    the sample numbers (halsampler fell behind and the FIFO overflowed) is an error: the
    checks need every period."""
    convert = []
    for col in columns:
        if col.kind == "b":
            convert.append(lambda word: word == "1")
        elif col.kind == "f":
            convert.append(float)
        else:
            convert.append(int)
    # Most values repeat from one period to the next: one object per distinct word keeps
    # a long recording small.
    known = [{} for _ in columns]
    samples = []
    with open(path) as recording:
        lines = recording.read().splitlines()
    # halsampler stops with LinuxCNC, so its last line may be cut short.
    if lines and len(lines[-1].split()) != len(columns) + 1:
        lines.pop()
    for number, line in enumerate(lines, 1):
        words = line.split()
        if words == ["overrun"]:
            raise ValueError("%s:%d: the recording lost samples (overrun)" % (path, number))
        if len(words) != len(columns) + 1:
            raise ValueError("%s:%d: %d fields, expected %d" %
                             (path, number, len(words), len(columns) + 1))
        values = []
        for word, make, seen in zip(words[1:], convert, known):
            value = seen.get(word)
            if value is None:
                value = seen[word] = make(word)
            values.append(value)
        sample = int(words[0])
        if samples and sample != samples[-1][0] + 1:
            raise ValueError("%s:%d: samples %d to %d missing" %
                             (path, number, samples[-1][0] + 1, sample - 1))
        samples.append((sample, values))
    return samples


def read(path):
    """The rows in order, the FIFOs' files joined by sample number, as far as all of them
    reach."""
    fifos = [read_fifo(fifo_file(path, n), columns) for n, columns in enumerate(FIFOS)]
    rows = []
    for parts in zip(*fifos):
        if len({sample for sample, _ in parts}) != 1:
            raise ValueError("%s: the FIFOs' sample numbers disagree at %s" %
                             (path, [sample for sample, _ in parts]))
        values = []
        for _, part in parts:
            values += part
        rows.append(Row.of_list(parts[0][0], values))
    return rows
