#!/usr/bin/env bash
# No module of ours, machine module or plant, may have the name of a module LinuxCNC
# ships: the real host loads modules by bare name from one folder, so ours could not be
# installed beside it. Skipped where LinuxCNC is not installed.
# Usage: check_module_names.sh MODULE_DIR
set -euo pipefail
ours=$1
conf=/etc/linuxcnc/rtapi.conf
[ -r "$conf" ] || { echo "check_module_names: skipped: LinuxCNC is not installed (no $conf)"; exit 77; }
stock=$(sed -n 's/^RTLIB_DIR=//p' "$conf" | tail -n 1)
[ -d "$stock" ] || { echo "check_module_names: skipped: no LinuxCNC module folder '$stock'"; exit 77; }

checked=0
clashes=0
for so in "$ours"/*.so; do
    [ -e "$so" ] || continue
    checked=$((checked + 1))
    if [ -e "$stock/$(basename "$so")" ]; then
        echo "check_module_names: $(basename "$so" .so) has the name of a module in $stock" >&2
        clashes=$((clashes + 1))
    fi
done
[ "$checked" -ge 5 ] || { echo "check_module_names: only $checked modules in $ours" >&2; exit 1; }
[ "$clashes" = 0 ] || exit 1
echo "check_module_names: none of our $checked modules has the name of one of $stock"
