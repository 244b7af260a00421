#!/usr/bin/env bash
# Instructions per cycle of each module mode (the interlock: of each of its functions), counted by callgrind inside the cycle
# function only (its callees included). Each mode runs twice, with SHORT and LONG
# measured cycles after the same preparation; the difference divided by LONG - SHORT is
# the steady cost of one cycle. The same difference gives the system calls and the
# instructions spent in the C allocator per cycle, both 0 for a realtime cycle.
#
#   bench/callgrind.sh [BUILD_DIR]     (default: build; needs valgrind)
set -euo pipefail
build=${1:-build}
driver=$build/bin/cycle_counts
[ -x "$driver" ] || { echo "no $driver: run "make all" first" >&2; exit 1; }
short=1000
long=6000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

module_cycle='*::_(void*, long)'
floor_cycle='bench::cycle_floor(void*, long)'

# count MODE CYCLES -> "instructions syscalls allocator_instructions"
count() {
    local mode=$1 cycles=$2 pattern=$module_cycle out=$work/$1.$2
    [ "$mode" = floor ] && pattern=$floor_cycle
    valgrind --tool=callgrind --collect-atstart=no "--toggle-collect=$pattern" \
        --collect-systime=yes --callgrind-out-file="$out" \
        "$driver" "$mode" "$cycles" >"$out.log" 2>&1 || { cat "$out.log" >&2; exit 1; }
    local ir sys alloc
    read -r ir sys < <(awk '/^summary:/ {print $2, $3}' "$out")
    alloc=$(callgrind_annotate --inclusive=yes --threshold=100 --show=Ir --auto=no "$out" 2>/dev/null |
        awk '/:(malloc|calloc|realloc|operator new)/ {gsub(",", "", $1); s += $1} END {print s + 0}')
    echo "$ir $sys $alloc"
}

per_cycle() {  # MODE FROM TO
    local a b
    a=($(count "$1" "$2"))
    b=($(count "$1" "$3"))
    awk -v n=$(($3 - $2)) -v i0="${a[0]}" -v i1="${b[0]}" -v s0="${a[1]}" -v s1="${b[1]}" \
        -v m0="${a[2]}" -v m1="${b[2]}" \
        'BEGIN {printf "%.1f %.3f %.1f\n", (i1 - i0) / n, (s1 - s0) / n, (m1 - m0) / n}'
}

read -r floor_ir _ _ < <(per_cycle floor $short $long)
printf '%-26s %14s %10s %16s %18s\n' mode instr/cycle x_floor syscalls/cycle alloc_instr/cycle
printf '%-26s %14s %10s %16s %18s\n' floor "$floor_ir" 1.00 - -
for mode in following waiting shifting estop lubrication; do
    read -r ir sys alloc < <(per_cycle $mode $short $long)
    printf '%-26s %14s %10.2f %16s %18s\n' "$mode" "$ir" "$(awk -v a="$ir" -v b="$floor_ir" 'BEGIN {print a / b}')" "$sys" "$alloc"
done
# The interlock's two functions, each counted inside itself.
for mode in interlock-before-running interlock-after-running interlock-before-shifting \
    interlock-after-shifting; do
    case $mode in
        *-before-*) module_cycle='*::before_gearbox(void*, long)' ;;
        *) module_cycle='*::after_gearbox(void*, long)' ;;
    esac
    read -r ir sys alloc < <(per_cycle $mode $short $long)
    printf '%-26s %14s %10.2f %16s %18s\n' "$mode" "$ir" "$(awk -v a="$ir" -v b="$floor_ir" 'BEGIN {print a / b}')" "$sys" "$alloc"
done
module_cycle='*::_(void*, long)'
# The first full cycle of a fresh module: setup (tree build and sort) and one cycle.
read -r ir sys alloc < <(per_cycle setup 0 1)
printf '%-26s %14s %10s %16s %18s\n' setup "$ir" - "$sys" "$alloc"
