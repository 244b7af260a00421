#!/usr/bin/env bash
# Prints the wall time halsim takes for one simulated hour: of both modules and the three
# plants (sim/bench/simulated-hour.hal), and, where LinuxCNC is installed, of the whole
# machine with its interlock and stock e-stop latch (sim/bench/machine-hour.hal). Each with function
# timing on and off (-T). A measurement, not a test: it never fails on the figure.
# Usage: BUILD=build sim/bench/time-simulated-hour.sh
set -euo pipefail
cd "$(dirname "$0")"
halsim=../../${BUILD:-build}/bin/halsim
files="simulated-hour.hal"
[ -e /usr/lib/linuxcnc/modules/estop_latch.so ] && files="$files machine-hour.hal"
for file in $files; do
    for timing in "" "-T"; do
        start=$(date +%s%N)
        "$halsim" $timing "$file" > /dev/null
        centiseconds=$((($(date +%s%N) - start + 5000000) / 10000000))
        label=${timing:+" (-T, no function timing)"}
        printf "%s: simulated 3600 s at 1 kHz in %d.%02d s wall%s\n" "$file" \
            $((centiseconds / 100)) $((centiseconds % 100)) "$label"
    done
done
