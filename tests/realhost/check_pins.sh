#!/usr/bin/env bash
# The three modules load in LinuxCNC's realtime host, and its `show pin` lists their pins
# with the same name, type, direction and start value as our host does, 32 for the
# gearbox, 4 for the lubrication and 95 for the interlock. The two listings are compared
# by their fields, not their layout. The function timing pins (FUNCT.time) are left out:
# they are the host's.
# Usage: check_pins.sh HALSIM HALSIM_MODULE_DIR REAL_MODULE_DIR WORK
set -euo pipefail
halsim=$1
halsim_modules=$2
real_modules=$3
work=$4
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "check_pins: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
printf 'loadrt vantor_gearbox\nloadrt lubrication_ostrel\nloadrt vantor_interlock\nshow pin\n' >"$work/pins.hal"
status=0
bash "$here/realhost.sh" "$real_modules" "$work/pins.hal" >"$work/real.out" 2>&1 || status=$?
[ "$status" = 77 ] && { cat "$work/real.out"; exit 77; }
[ "$status" = 0 ] || { cat "$work/real.out" >&2; fail "the real host failed to load the modules"; }
"$halsim" -M "$halsim_modules" "$work/pins.hal" >"$work/halsim.out" 2>&1 ||
    { cat "$work/halsim.out" >&2; fail "halsim failed to load the modules"; }

# "name type dir value" per pin of the two modules, sorted by name; the type word is
# the anchor, the direction, value and name follow it.
fields() {
    awk '{
        for (t = 1; t <= NF; ++t) if ($t ~ /^(bit|float|s32|u32)$/) break
        name = $(t + 3)
        if (t > NF || name !~ /^(vantor-gearbox|lubrication-ostrel|vantor-interlock)\./) next
        if (name ~ /\.(time|tmax|tmax-increased)$/) next
        value = $(t + 2)
        if ($t == "float") value = sprintf("%.6f", value)
        print name, $t, $(t + 1), value
    }' "$1" | sort
}
fields "$work/real.out" >"$work/real.pins"
fields "$work/halsim.out" >"$work/halsim.pins"
for expected in "vantor-gearbox 32" "lubrication-ostrel 4" "vantor-interlock 95"; do
    set -- $expected
    count=$(grep -c "^$1\." "$work/real.pins" || true)
    [ "$count" = "$2" ] || fail "the real host lists $count pins of $1, not $2"
done
diff -u "$work/real.pins" "$work/halsim.pins" >&2 || fail "the real host's pins (-) differ from halsim's (+)"
echo "check_pins: $(wc -l <"$work/real.pins") pins equal in name, type, direction and start value"
