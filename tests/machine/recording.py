"""The per-cycle recording of the machine test: which HAL values are recorded (one
sampler column each), the HAL file that records them, and reading the file halsampler
writes back into rows.
"""

# name in the checks, sampler type, and the signal it is on (or "pin NAME" for a pin that
# the configuration leaves unconnected; the recording puts it on a signal of its own).
COLUMNS = [
    ("spindle-on", "b", "spindle-on"),
    ("spindle-fwd-cmd", "b", "spindle-cmd-fwd"),
    ("spindle-rev-cmd", "b", "spindle-cmd-rev"),
    ("speed-cmd", "f", "spindle-speed-cmd"),
    ("neutral-request", "b", "neutral-request"),
    ("gb-enable", "b", "gb-spindle-enable"),
    ("gb-request", "f", "gb-speed-request"),
    ("at-speed", "b", "gb-spindle-at-speed"),
    ("feed-inhibit", "b", "gb-shift-busy"),
    ("current-vel", "f", "pin motion.current-vel"),
    ("program-line", "s", "pin motion.program-line"),
    ("gear-rpm", "f", "gb-gear-rpm"),
    ("stop-spindle", "b", "gb-stop-spindle"),
    ("start-gear-shift", "b", "gb-start-gear-shift"),
    ("spindle-stopped", "b", "gb-spindle-stopped"),
    ("gb-fwd-out", "b", "gb-spindle-fwd"),
    ("gb-rev-out", "b", "gb-spindle-rev"),
    ("gb-fast-out", "b", "gb-spindle-fast"),
    ("gb-slow-out", "b", "gb-spindle-slow"),
    ("run-allowed", "b", "spindle-run-allowed"),
    ("drive-fwd", "b", "drive-fwd"),
    ("drive-rev", "b", "drive-rev"),
    ("twitch-cw", "b", "gb-twitch-cw"),
    ("twitch-ccw", "b", "gb-twitch-ccw"),
    ("kusapin", "b", "gb-kusapin"),
    ("input-stage-motor", "b", "gb-input-stage-motor"),
    ("midrange-motor", "b", "gb-midrange-motor"),
    ("reducer-motor", "b", "gb-reducer-motor"),
    ("reverse-direction", "b", "gb-reverse-direction"),
    ("motor-lowspeed", "b", "gb-motor-lowspeed"),
    ("gb-estop-request", "b", "gb-estop-request"),
    ("estop-active", "b", "estop-active"),
    ("machine-on", "b", "machine-is-on"),
    ("lube-pump", "b", "lube-pump"),
    ("lube-pressure", "b", "lube-pressure"),
    ("lube-done", "b", "lube-done"),
    ("spindle-rpm", "f", "pin plant-spindle.speed"),
    ("x", "f", "x-pos"),
    ("y", "f", "y-pos"),
    ("z", "f", "z-pos"),
]

# The sampler takes at most 20 values per FIFO: the columns are split over several, all
# sampled in the same period, each with its own halsampler and file.
PER_FIFO = 20
FIFOS = [COLUMNS[i:i + PER_FIFO] for i in range(0, len(COLUMNS), PER_FIFO)]
# A FIFO deep enough for halsampler to fall behind by a few seconds without a gap.
FIFO_DEPTH = 20000


def fifo_file(path, fifo):
    return "%s.%d" % (path, fifo)


def hal_file(output_path):
    """The HAL file that records every column in every servo period. Loaded last, so the
    samplers run after every other function and record the values of the period."""
    lines = [
        "# Every servo period of the machine test, one sampler column per value.",
        "loadrt sampler depth=%s cfg=%s" %
        (",".join(str(FIFO_DEPTH) for _ in FIFOS),
         ",".join("".join(kind for _, kind, _ in fifo) for fifo in FIFOS)),
    ]
    for fifo, columns in enumerate(FIFOS):
        lines.append("addf sampler.%d servo-thread" % fifo)
        for index, (name, _, source) in enumerate(columns):
            pin = "sampler.%d.pin.%d" % (fifo, index)
            if source.startswith("pin "):
                lines.append("net rec-%s %s %s" % (name, source[4:], pin))
            else:
                lines.append("net %s %s" % (source, pin))
    for fifo in range(len(FIFOS)):
        lines.append("loadusr halsampler -c %d -t %s" % (fifo, fifo_file(output_path, fifo)))
    return "\n".join(lines) + "\n"


class Row(dict):
    """One servo period: the sample number and each column by name (bits as bool)."""

    def __init__(self, sample, values):
        super().__init__(values)
        self.sample = sample


def read_fifo(path, columns):
    """(sample number, values) per line of one halsampler file. A gap in the sample
    numbers (halsampler fell behind and the FIFO overflowed) is an error: the checks need
    every period."""
    with open(path) as recording:
        lines = recording.read().splitlines()
    # halsampler stops with LinuxCNC, so its last line may be cut short.
    if lines and len(lines[-1].split()) != len(columns) + 1:
        lines.pop()
    samples = []
    for number, line in enumerate(lines, 1):
        words = line.split()
        if words == ["overrun"]:
            raise ValueError("%s:%d: the recording lost samples (overrun)" % (path, number))
        if len(words) != len(columns) + 1:
            raise ValueError("%s:%d: %d fields, expected %d" %
                             (path, number, len(words), len(columns) + 1))
        values = {}
        for (name, kind, _), word in zip(columns, words[1:]):
            values[name] = (word == "1") if kind == "b" else float(word)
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
        values = {}
        for _, part in parts:
            values.update(part)
        rows.append(Row(parts[0][0], values))
    return rows
