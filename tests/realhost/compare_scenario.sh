#!/usr/bin/env bash
# Runs one scenario in LinuxCNC's realtime host and in halsim, each recording every pin of
# our modules and plants at every cycle, and checks that the two recordings are equal at
# every cycle: from the start, and so from the scenario's first action on.
#
# Usage: compare_scenario.sh HALSIM HALSIM_MODULE_DIR REAL_MODULE_DIR EXAMPLES SCENARIO WORK
#
# A scenario is a HAL file in plain halcmd syntax (@EXAMPLES@ stands for the examples
# folder): the setup both hosts run, up to `start`, then only these lines:
#   sets SIGNAL VALUE   an operator's action, on a signal that only the scenario writes
#                       (also allowed in the setup)
#   wait SECONDS        let the machine run
#   expect PIN VALUE    halsim checks the pin at that point
#
# The real host runs in real time: halcmd's writes land at any point of a cycle, and how
# many cycles a wait lasts depends on the load. So its file hands each `sets` to a stock
# component at the head of the servo thread that copies the value onto the signal (scale
# for a float, or2 for a bit), and every function of the cycle sees it in the same cycle.
# The cycle at which each action took effect is read from its recording, and halsim then
# replays the scenario with exactly those cycle counts between the actions.
set -euo pipefail
halsim=$1
halsim_modules=$2
real_modules=$3
examples=$(cd "$4" && pwd)
scenario=$5
work=$6
here=$(cd "$(dirname "$0")" && pwd)
name=$(basename "$scenario" .hal)
thread=servo-thread
fifo_items=20   # the most pins one sampler FIFO takes
fifo_depth=16384

fail() {
    echo "compare_scenario $name: $*" >&2
    exit 1
}
realhost() {
    local status=0
    bash "$here/realhost.sh" -C "$work" "$real_modules" "$1" >"$2" 2>&1 || status=$?
    [ "$status" = 77 ] && { cat "$2"; exit 77; }
    [ "$status" = 0 ] || { cat "$2" >&2; fail "the real host failed on $1"; }
}

rm -rf "$work"
mkdir -p "$work"
sed "s|@EXAMPLES@|$examples|g" "$scenario" >"$work/scenario.hal"

# The scenario's parts: setup lines up to `start`, then actions, waits and checks.
awk '/^[[:space:]]*start[[:space:]]*$/ { exit } { print }' "$work/scenario.hal" >"$work/setup.hal"
grep -q '^[[:space:]]*start[[:space:]]*$' "$work/scenario.hal" || fail "no start"
awk 'started && NF && $1 !~ /^#/ { print } /^[[:space:]]*start[[:space:]]*$/ { started = 1 }' \
    "$work/scenario.hal" >"$work/steps"
# The signals the scenario writes, each once in the list.
awk '$1 == "sets" && !seen[$2]++ { print $2 }' "$work/scenario.hal" >"$work/signals"

# 1. What the real host has after the setup: every pin with its type and signal.
{
    grep -v '^[[:space:]]*sets[[:space:]]' "$work/setup.hal"
    echo "show pin"
    echo "show sig"
} >"$work/real-pins.hal"
realhost "$work/real-pins.hal" "$work/real-pins.out"
# Pins of our modules and plants, timing pins left out: "name type signal-or-dash".
awk '$2 ~ /^(bit|float|s32|u32)$/ && $5 ~ /^(vantor-gearbox|lubrication-ostrel|vantor-interlock|plant-[a-z]+)\./ &&
     $5 !~ /\.(time|tmax|tmax-increased)$/ {
         print $5, $2, ($6 ~ /^(<==|==>|<=>)$/ ? $7 : "-")
     }' "$work/real-pins.out" >"$work/pins"
[ -s "$work/pins" ] || fail "the real host listed none of our pins"
pin_count=$(wc -l <"$work/pins")
# The type of each scenario signal, and a recorded pin on it where its actions show.
while read -r signal; do
    type=$(awk -v s="$signal" '$NF == s && $1 ~ /^(bit|float)$/ { print $1; exit }' "$work/real-pins.out")
    [ -n "$type" ] || fail "signal '$signal' is not a bit or float signal of the setup"
    column=$(awk -v s="$signal" '$3 == s { print NR; exit }' "$work/pins")
    [ -n "$column" ] || fail "no recorded pin is on signal '$signal'"
    echo "$signal $type $column"
done <"$work/signals" >"$work/signal-columns"

# The input of the component that copies a scenario signal.
hold_input() {
    local type
    type=$(awk -v s="$1" '$1 == s { print $2 }' "$work/signal-columns")
    if [ "$type" = float ]; then echo "hold-$1.in"; else echo "hold-$1.in0"; fi
}

# 2. The real host's run: the setup with the copying components, sampler FIFOs of up to
# $fifo_items pins each at the end of the thread, one halsampler per FIFO.
fifos=$(((pin_count + fifo_items - 1) / fifo_items))
{
    grep -v '^[[:space:]]*sets[[:space:]]' "$work/setup.hal"
    floats=$(awk '$2 == "float" { print "hold-" $1 }' "$work/signal-columns" | paste -sd,)
    bits=$(awk '$2 == "bit" { print "hold-" $1 }' "$work/signal-columns" | paste -sd,)
    [ -z "$floats" ] || echo "loadrt scale names=$floats"
    [ -z "$bits" ] || echo "loadrt or2 names=$bits"
    while read -r signal type column; do
        echo "addf hold-$signal $thread 1"
        if [ "$type" = float ]; then echo "setp hold-$signal.gain 1"; fi
        echo "net $signal hold-$signal.out"
    done <"$work/signal-columns"
    awk -v items=$fifo_items -v fifos=$fifos -v depth=$fifo_depth '
        { cfg[int((NR - 1) / items)] = cfg[int((NR - 1) / items)] substr($2, 1, 1) }
        END {
            line = "loadrt sampler depth="
            for (f = 0; f < fifos; ++f) line = line (f ? "," : "") depth
            line = line " cfg="
            for (f = 0; f < fifos; ++f) line = line (f ? "," : "") cfg[f]
            print line
        }' "$work/pins"
    awk -v items=$fifo_items -v thread=$thread '
        {
            f = int((NR - 1) / items); k = (NR - 1) % items
            if (k == 0) print "addf sampler." f " " thread
            print "net " ($3 == "-" ? "rec-" NR " " $1 : $3) " sampler." f ".pin." k
        }' "$work/pins"
    for ((f = 0; f < fifos; ++f)); do
        echo "loadusr halsampler -c $f -t real.$f"
    done
    # The values the setup gives the scenario's signals, through the copying components.
    awk '$1 == "sets" { print $2, $3 }' "$work/setup.hal" | while read -r signal value; do
        echo "setp $(hold_input "$signal") $value"
    done
    echo "start"
    while read -r word a b; do
        case $word in
            sets)
                echo "setp $(hold_input "$a") $b"
                ;;
            wait) echo "loadusr -w sleep $a" ;;
            expect) ;;
            *) fail "after start only sets, wait and expect: '$word $a $b'" ;;
        esac
    done <"$work/steps"
    # Stop recording, let each halsampler drain its FIFO, then end them (they write out
    # what they hold when told to stop), and show the overrun counts.
    for ((f = 0; f < fifos; ++f)); do echo "setp sampler.$f.enable FALSE"; done
    echo "loadusr -w sleep 1"
    echo "unloadusr all"
    echo "loadusr -w sleep 1"
    echo "show pin sampler"
} >"$work/real.hal"
echo "$name: recording $pin_count pins in the real host ($fifos sampler FIFOs)"
realhost "$work/real.hal" "$work/real.out"

# 3. The real recording, checked whole: no overrun, every sample number in order. The
# FIFOs stopped within a cycle of each other; their common rows are the recording.
grep -q overrun "$work"/real.[0-9]* && fail "a sampler FIFO overran: samples were lost"
awk '$NF ~ /^sampler\.[0-9]+\.overruns$/ && $4 != 0 { bad = 1 } END { exit bad }' "$work/real.out" ||
    fail "a sampler FIFO counted overruns"
rows=$(for ((f = 0; f < fifos; ++f)); do wc -l <"$work/real.$f"; done | sort -n | head -n 1)
for ((f = 0; f < fifos; ++f)); do
    head -n "$rows" "$work/real.$f" | awk -v f=$f '$1 != NR - 1 { print "FIFO " f " row " NR \
        " has sample " $1; exit 1 }' || fail "the recording has a gap"
    head -n "$rows" "$work/real.$f" | cut -d' ' -f2- | sed 's/ *$//' >"$work/real.cols.$f"
done
paste -d' ' "$work"/real.cols.* >"$work/real.rec"
awk -v n="$pin_count" 'NF != n { print "row " NR " has " NF " values"; exit 1 }' "$work/real.rec" ||
    fail "the recording does not have one value per pin"

# The cycle (row, from 1) at which each action after start took effect.
awk -v pins="$work/signal-columns" '
    BEGIN { while ((getline line < pins) > 0) { split(line, w, " "); column[w[1]] = w[3] } }
    FNR == NR { if ($1 == "sets") { ++events; sig[events] = $2; val[events] = $3 } next }
    {
        row[FNR] = $0
    }
    END {
        from = 1
        for (e = 1; e <= events; ++e) {
            want = val[e] == "TRUE" ? 1 : val[e] == "FALSE" ? 0 : val[e] + 0
            c = column[sig[e]]
            for (r = from; r <= FNR; ++r) {
                split(row[r], v, " ")
                if (v[c] + 0 == want) break
            }
            if (r > FNR) { print "action " e " (sets " sig[e] " " val[e] ") not in the recording"; exit 1 }
            if (r == 1) { print "action " e " (sets " sig[e] " " val[e] ") changes nothing"; exit 1 }
            split(row[r - 1], v, " ")
            if (v[c] + 0 == want) { print "action " e " changes nothing"; exit 1 }
            print r
            from = r   # the next action may take effect in the same cycle
        }
    }' "$work/steps" "$work/real.rec" >"$work/action-cycles" || fail "$(cat "$work/action-cycles")"
first_action=$(head -n 1 "$work/action-cycles")

# 4. halsim replays the scenario with the real host's cycle counts, recording the same
# pins every cycle, each linked as the real host's sampler links it (a module may read a
# linked pin differently).
{
    cat "$work/setup.hal"
    awk '$3 == "-" { print "net rec-" NR " " $1 }' "$work/pins"
    echo "sample $work/halsim.rec $(cut -d' ' -f1 "$work/pins" | paste -sd' ')"
    echo "start"
    mapfile -t cycles <"$work/action-cycles"
    done_cycles=0
    action=0
    run_to() { [ "$1" -le "$done_cycles" ] || echo "run $(($1 - done_cycles))ms"; done_cycles=$1; }
    while read -r word a b; do
        case $word in
            sets)
                run_to $((cycles[action] - 1))
                echo "sets $a $b"
                action=$((action + 1))
                ;;
            expect)
                if [ "$action" -lt "${#cycles[@]}" ]; then run_to $((cycles[action] - 1)); else run_to "$rows"; fi
                echo "expect $a $b"
                ;;
        esac
    done <"$work/steps"
    run_to "$rows"
} >"$work/halsim.hal"
"$halsim" -M "$halsim_modules" "$work/halsim.hal" >"$work/halsim.out" 2>&1 ||
    { cat "$work/halsim.out" >&2; fail "halsim failed on the replay"; }

# 5. Both recordings, pin by pin at every cycle: from the start, and so from the first
# action on (cycles are counted from that action in the report).
awk -v first="$first_action" -v names="$work/pins" -v scenario="$name" '
    BEGIN { while ((getline line < names) > 0) { split(line, w, " "); pin[++n] = w[1] } }
    FNR == NR { real[FNR] = $0; real_rows = FNR; next }
    {
        sim_rows = FNR
        split(real[FNR], r, " ")
        for (i = 1; i <= n; ++i) {
            if ($i != r[i] && ++differences <= 10)
                printf "cycle %d (%+d from the first action): %s real %s, halsim %s\n",
                       FNR, FNR - first, pin[i], r[i], $i
            if (FNR > first && $i != previous[i]) ++changes
            previous[i] = $i
        }
    }
    END {
        if (sim_rows != real_rows) { print "halsim recorded " sim_rows " rows, the real host " real_rows; exit 1 }
        if (differences) { print differences " values differ"; exit 1 }
        if (!changes) { print "no pin changed after the first action: the scenario proves nothing"; exit 1 }
        printf "%s: equal at every cycle: %d cycles from the first action (%d before it), %d pins, %d rows of which %d from the first action, %d pin changes after it\n",
               scenario, real_rows - first + 1, first - 1, n, real_rows, real_rows - first + 1, changes
    }' "$work/real.rec" "$work/halsim.rec" || fail "the recordings differ"
