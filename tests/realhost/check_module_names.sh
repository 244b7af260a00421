#!/usr/bin/env bash
# No module of ours, machine module or plant, may have the name of a module LinuxCNC
# ships: the real host loads modules by bare name from one folder, so ours could not be
# installed beside it. A module of that name there is one of LinuxCNC's unless it carries
# our project's mark (a copy of ours installed by `cmake --install` or the package) and
# no other package than ours owns that file (ours installed over one of LinuxCNC's).
# Skipped where LinuxCNC is not installed.
# Usage: check_module_names.sh MODULE_DIR
set -euo pipefail
# grep reads the whole of its input here (no -q): a writer stopped early by a grep that
# is done would fail its pipeline under pipefail.
ours=$1
package=vantor-hal
conf=/etc/linuxcnc/rtapi.conf
[ -r "$conf" ] || { echo "check_module_names: skipped: LinuxCNC is not installed (no $conf; make test installs it)"; exit 77; }
stock=$(sed -n 's/^RTLIB_DIR=//p' "$conf" | tail -n 1)
[ -d "$stock" ] || { echo "check_module_names: skipped: no LinuxCNC module folder '$stock'"; exit 77; }

carries_our_mark() { readelf -p .vantor_hal_module "$1" 2>/dev/null | grep -F vantor_hal >/dev/null; }
# The packages that own a file, by dpkg's records, without diversions; none if no dpkg.
owners_of() {
    command -v dpkg-query >/dev/null || return 0
    { dpkg-query -S "$1" 2>/dev/null || true; } | grep -v '^diversion ' | sed 's/: .*//; s/, /\n/g'
}

checked=0
clashes=0
installed=0
for so in "$ours"/*.so; do
    [ -e "$so" ] || continue
    checked=$((checked + 1))
    name=$(basename "$so" .so)
    there=$stock/$name.so
    [ -e "$there" ] || continue
    if ! carries_our_mark "$there"; then
        echo "check_module_names: $name has the name of a module in $stock" >&2
        clashes=$((clashes + 1))
        continue
    fi
    other=$(owners_of "$there" | grep -vx "$package" || true)
    if [ -n "$other" ]; then
        echo "check_module_names: $name: ours was installed over the $there of package" \
            "$(echo "$other" | tr '\n' ' ')(reinstall it, and remove ours)" >&2
        clashes=$((clashes + 1))
        continue
    fi
    installed=$((installed + 1))
done
[ "$checked" -ge 5 ] || { echo "check_module_names: only $checked modules in $ours" >&2; exit 1; }
[ "$clashes" = 0 ] || exit 1
echo "check_module_names: none of our $checked modules has the name of one of $stock" \
    "($installed of ours installed there)"
