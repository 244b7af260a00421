#!/usr/bin/env bash
# Runs every halcmd line of the commissioning guide, in order, against the simulator
# variant's HAL files in halsim, so that the guide's names cannot go stale: halsim must
# accept each command, each `show` of a machine name must list it, and each card pin
# prefix the guide names must be one the card files use.
# Usage: commissioning_guide_test.sh HALSIM MODULE_DIR LINUXCNC_MODULE_DIR SOURCE_DIR WORK
set -euo pipefail
halsim=$1 module_dir=$2 linuxcnc_modules=$3 source_dir=$4 work=$5
guide=$source_dir/doc/commissioning.md
rm -rf "$work" && mkdir -p "$work"

mapfile -t commands < <(sed -n 's/^halcmd //p' "$guide")
[ "${#commands[@]}" -ge 10 ] || { echo "the guide has only ${#commands[@]} halcmd lines" >&2; exit 1; }

script=$work/guide.hal
{
    echo "loadrt threads name1=servo-thread period1=1000000"
    echo "source $source_dir/machine/gearbox.hal"
    echo "source $source_dir/machine/machine-logic.hal"
    echo "source $source_dir/examples/machine-settings.hal"
    echo "source $source_dir/machine/gearbox-plants.hal"
    echo "start"
    echo "sets estop-user-ok 1"
    echo "run 100ms"
    for i in "${!commands[@]}"; do
        echo "echo ==guide-line $i"
        echo "${commands[$i]}"
        echo "run 1 cycles"
    done
    echo "echo ==guide-end"
} >"$script"

if ! "$halsim" -M "$module_dir" -M "$linuxcnc_modules" "$script" >"$work/out" 2>"$work/err"; then
    echo "halsim refused a line of the guide:" >&2
    cat "$work/err" >&2
    exit 1
fi

failures=0
card_files=$(cat "$source_dir/machine/gearbox-card.hal" "$source_dir/machine/vantor.hal")
for i in "${!commands[@]}"; do
    read -r verb kind pattern _ <<<"${commands[$i]} _ _ _"
    [ "$verb" = show ] || continue
    section=$(sed -n "/^==guide-line $i\$/,/^==guide-/p" "$work/out")
    if [[ $pattern == hm2_* ]]; then
        if ! grep -q -F "$pattern" <<<"$card_files"; then
            echo "guide: '${commands[$i]}' names card pins the card files do not use" >&2
            failures=$((failures + 1))
        fi
    elif ! grep -q -E "(^| )$pattern" <<<"$section"; then
        echo "guide: '${commands[$i]}' lists nothing in the simulator" >&2
        failures=$((failures + 1))
    fi
done
[ "$failures" = 0 ] || exit 1
echo "the guide's ${#commands[@]} halcmd lines run against the simulator"
