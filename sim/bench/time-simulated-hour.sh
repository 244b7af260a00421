#!/usr/bin/env bash
# Prints the wall time halsim takes for one simulated hour (sim/bench/simulated-hour.hal).
# A measurement, not a test: it never fails on the figure. Usage: BUILD=build sim/bench/time-simulated-hour.sh
set -euo pipefail
cd "$(dirname "$0")"
halsim=../../${BUILD:-build}/bin/halsim
for timing in "" "-T"; do
    start=$(date +%s.%N)
    "$halsim" $timing simulated-hour.hal > /dev/null
    end=$(date +%s.%N)
    label=${timing:+" (-T, no function timing)"}
    printf "simulated 3600 s at 1 kHz in %.2f s wall%s\n" "$(echo "$end - $start" | bc -l)" "$label"
done
