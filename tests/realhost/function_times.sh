#!/usr/bin/env bash
# The time LinuxCNC's realtime host reports for our functions, next to a stock component
# in the same thread and run: the FUNCT.time pins of the gearbox, the lubrication and
# siggen.0.update, sampled every cycle for COUNT cycles (default 5000) of the simulated
# machine shifting from 100 to 630 rpm, and their medians. A measurement, not a test.
# Usage: function_times.sh REAL_MODULE_DIR EXAMPLES [COUNT]
set -euo pipefail
modules=$1
examples=$(cd "$2" && pwd)
count=${3:-5000}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/times.hal" <<HAL
source $examples/simulated-machine.hal
setp plant-gearbox.place-gear 100
sets spindle-speed-request 630
sets spindle-on TRUE
sets spindle-forward TRUE
loadrt siggen
addf siggen.0.update servo-thread
loadrt sampler depth=$((count + 1000)) cfg=sss
addf sampler.0 servo-thread
net gearbox-time vantor-gearbox.time sampler.0.pin.0
net lubrication-time lubrication-ostrel.time sampler.0.pin.1
net siggen-time siggen.0.update.time sampler.0.pin.2
start
loadusr -w halsampler -n $count times.txt
HAL
bash "$here/realhost.sh" -C "$work" "$modules" "$work/times.hal" >"$work/out" 2>&1 ||
    { cat "$work/out" >&2; exit 1; }
median() { cut -d' ' -f"$1" "$work/times.txt" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "median function time over $count cycles, in the host's clocks (FUNCT.time):"
echo "  vantor-gearbox   $(median 1)"
echo "  lubrication-ostrel $(median 2)"
echo "  siggen.0.update  $(median 3)"
