#!/usr/bin/env bash
# Runs one stock component's scenario in LinuxCNC's realtime host and in halsim, each
# recording the scenario's pins at every cycle from the first one (the real host with
# sampler and halsampler, halsim with sample), and checks the recordings are equal; and
# that both hosts list the setup's pins and parameters alike (show pin, show param).
#
# Usage: compare_stock.sh HALSIM REAL_MODULE_DIR SCENARIO WORK [CYCLES]
#
# A scenario is a HAL file in plain halcmd syntax that loads a thread named servo-thread,
# the component and its inputs (siggen channels, other stock components), all in that
# thread, with a line `# record: PIN...` naming the pins to compare. It does not start
# the thread: this script adds the recording, starts it and runs CYCLES cycles (2000).
set -euo pipefail
halsim=$(realpath "$1")
real_modules=$2
scenario=$3
work=$4
cycles=${5:-2000}
here=$(cd "$(dirname "$0")" && pwd)
name=$(basename "$scenario" .hal)
fail() { echo "compare_stock $name: $*" >&2; exit 1; }
# The stock components come from LinuxCNC: without it neither host can load the scenario.
[ -r /etc/linuxcnc/rtapi.conf ] || {
    echo "compare_stock: skipped: LinuxCNC is not installed (no /etc/linuxcnc/rtapi.conf; make test installs it)"
    exit 77
}

rm -rf "$work"
mkdir -p "$work"
read -r -a pins <<<"$(sed -n 's/^# record: //p' "$scenario")"
[ "${#pins[@]}" -gt 0 ] || fail "no '# record:' line"

realhost() {
    local status=0
    bash "$here/realhost.sh" -C "$work" "$real_modules" "$1" >"$2" 2>&1 || status=$?
    [ "$status" = 77 ] && { cat "$2"; exit 77; }
    [ "$status" = 0 ] || { cat "$2" >&2; fail "the real host failed on $1"; }
}

# The setup as both hosts list it, with what must differ masked.
{ cat "$scenario"; echo "show pin"; echo "show param"; } >"$work/setup-show.hal"
"$halsim" "$work/setup-show.hal" >"$work/setup-show.out" 2>&1 ||
    { cat "$work/setup-show.out" >&2; fail "halsim cannot load the setup"; }
realhost "$work/setup-show.hal" "$work/real-show.out"
for host in setup real; do
    grep -v -e '^Running with fallback_uid' -e '^Note: Using POSIX' -e ' log: ' \
        "$work/$host-show.out" | bash "$here/normalize_show.sh" >"$work/$host-show.cmp"
done
diff -u "$work/real-show.cmp" "$work/setup-show.cmp" >&2 ||
    fail "show pin and show param differ between the real host (-) and halsim (+)"
listed=$(grep -c -E '^ [ 0-9]{5}  (bit  |float|s32  |u32  ) ' "$work/real-show.cmp" || true)

# Each recorded pin's type and signal, from halsim's view of the setup.
cfg=""
links=()
own_signals=()  # the signals an unlinked recorded pin gets, in both hosts alike
for ((k = 0; k < ${#pins[@]}; ++k)); do
    line=$(awk -v p="${pins[k]}" '$5 == p { print $2, ($7 == "" ? "-" : $7); exit }' \
        "$work/setup-show.out")
    [ -n "$line" ] || fail "no pin ${pins[k]}"
    read -r type signal <<<"$line"
    cfg+=${type:0:1}
    if [ "$signal" = - ]; then
        links+=("net rec-$k ${pins[k]} sampler.0.pin.$k")
        own_signals+=("net rec-$k ${pins[k]}")
    else
        links+=("net $signal sampler.0.pin.$k")
    fi
done

# The real host: sampler last in the thread, so each row holds a cycle's results.
{
    cat "$scenario"
    echo "loadrt sampler depth=$((cycles + 1000)) cfg=$cfg"
    echo "addf sampler.0 servo-thread"
    printf '%s\n' "${links[@]}"
    echo "start"
    echo "loadusr -w halsampler -n $cycles real.rec"
    echo "show pin sampler.0.overruns"
} >"$work/real.hal"
realhost "$work/real.hal" "$work/real.out"
awk '$NF == "sampler.0.overruns" && $4 != 0 { bad = 1 } END { exit bad }' "$work/real.out" ||
    fail "the sampler FIFO overran: samples were lost"

# halsim: the same setup, each recorded pin linked as the real host's sampler links it
# (a component may read a linked pin differently), a sample line per cycle from the first.
{
    cat "$scenario"
    printf '%s\n' "${own_signals[@]}"
    echo "sample halsim.rec ${pins[*]}"
    echo "start"
    echo "run $cycles cycles"
} >"$work/halsim.hal"
(cd "$work" && "$halsim" -T halsim.hal) >"$work/halsim.out" 2>&1 ||
    { cat "$work/halsim.out" >&2; fail "halsim failed on the scenario"; }

for host in real halsim; do
    sed 's/ *$//' "$work/$host.rec" >"$work/$host.rows"
done
[ "$(wc -l <"$work/real.rows")" = "$cycles" ] || fail "the real host recorded $(wc -l <"$work/real.rows") of $cycles cycles"
diff "$work/real.rows" "$work/halsim.rows" >"$work/diff" ||
    fail "the recordings differ (real <, halsim >), first at: $(head -n 3 "$work/diff" | tr '\n' ' ')"
changes=$(awk 'NR > 1 && $0 != last { ++n } { last = $0 } END { print n + 0 }' "$work/real.rows")
echo "compare_stock $name: $cycles cycles of ${#pins[@]} pins equal ($changes rows differ from" \
    "the one before); $listed pins and parameters listed alike"
