#!/usr/bin/env bash
# Builds the Debian package as `make package` does, into OUT, and checks what a machine
# builder gets: every file in its place (the machine's configuration as the files git
# has in machine/, the modules built for LinuxCNC's host with the project's mark), the
# dependencies on LinuxCNC, and lintian with no tag left but those the package's own
# overrides explain. Skipped (77) where LinuxCNC's headers, dpkg-dev or lintian are not
# installed.
# Usage: check_package.sh SOURCE_DIR OUT
set -euo pipefail
# grep reads the whole of its input here (no -q): a writer stopped early by a grep that
# is done would fail its pipeline under pipefail.
source_dir=$(cd "$1" && pwd)
out=$2
fail() { echo "check_package: $*" >&2; exit 1; }
command -v lintian >/dev/null ||
    { echo "check_package: skipped: lintian is not installed (bash .ci/setup)"; exit 77; }

status=0
deb=$(bash "$source_dir/packaging/make-package.sh" "$source_dir" "$out") || status=$?
[ "$status" = 0 ] || exit "$status"
deb=$(echo "$deb" | tail -n 1)
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|')

rtlibdir=$(sed -n 's/^RTLIB_DIR=//p' /etc/linuxcnc/rtapi.conf | tail -n 1)
picker_dir=$(echo 'source /usr/lib/tcltk/linuxcnc/linuxcnc.tcl; puts $linuxcnc::LINUXCNC_AUX_EXAMPLES' |
    tclsh8.6 2>/dev/null || true)
[ -n "$picker_dir" ] || fail "LinuxCNC's linuxcnc.tcl names no LINUXCNC_AUX_EXAMPLES folder"
expected=(/usr/bin/halsim /usr/lib/vantor_hal/host/libhalhost.so
          /usr/share/man/man1/halsim.1.gz /usr/share/doc/vantor-hal/copyright
          /usr/share/doc/vantor-hal/changelog.gz /usr/share/doc/vantor-hal/README.md
          /usr/share/vantor_hal/examples/machine-sim.hal "$picker_dir/vantor")
for module in vantor_gearbox lubrication_ostrel vantor_interlock plant_gearbox plant_spindle plant_lube; do
    expected+=("$rtlibdir/$module.so" "/usr/lib/vantor_hal/modules/$module.so"
               "/usr/share/man/man9/$module.9.gz")
done
for file in "${expected[@]}"; do
    echo "$contents" | grep -x -F "$file" >/dev/null || fail "the package has no $file"
done
if echo "$contents" | grep -E '^/usr/(local|include)/' >&2; then fail "files outside their place"; fi

# machine/ as a whole: exactly the files git has there, so any added file comes along.
packaged=$(echo "$contents" | sed -n 's|^/usr/share/vantor_hal/machine/\(.*[^/]\)$|\1|p' | sort)
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    tracked=$(git -C "$source_dir" ls-files machine | sed 's|^machine/||' | sort)
else
    tracked=$(cd "$source_dir/machine" && find . -type f | sed 's|^\./||' | sort)
fi
[ "$packaged" = "$tracked" ] ||
    fail "the package's machine/ differs from the source's (-source, +package):
$(diff <(echo "$tracked") <(echo "$packaged") | grep '^[<>]' | tr '<>' '-+')"
link=$(dpkg-deb -c "$deb" | sed -n 's|.*/aux_examples/vantor -> ||p')
[ "$link" = ../../vantor_hal/machine ] || fail "the picker's entry links to '$link'"

# The modules for LinuxCNC's host: built against its HAL (no host library of ours, no
# run-time path) and carrying the mark that tells them from LinuxCNC's own.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
for module in vantor_gearbox lubrication_ostrel vantor_interlock plant_gearbox plant_spindle plant_lube; do
    so=$unpacked$rtlibdir/$module.so
    if readelf -d "$so" | grep -E 'libhalhost|R(UN)?PATH' >&2; then fail "$module is built for our host"; fi
    readelf -p .vantor_hal_module "$so" 2>/dev/null | grep -F vantor_hal >/dev/null ||
        fail "$module lacks the project's mark"
    readelf -d "$so" | grep BIND_NOW >/dev/null || fail "$module is not bound at load time"
done

depends=$(dpkg-deb -f "$deb" Depends)
echo "$depends" | grep -F 'linuxcnc-uspace (>= 2.9.0~pre1)' >/dev/null ||
    fail "Depends lacks linuxcnc-uspace (>= 2.9.0~pre1): $depends"
installed=$(dpkg-query -W -f='${Version}' linuxcnc-uspace 2>/dev/null || true)
if [ -n "$installed" ] && ! dpkg --compare-versions "$installed" ge 2.9.0~pre1; then
    fail "the installed LinuxCNC $installed is older than the package asks for"
fi

# Tags at any level but pedantic fail; the package's overrides carry their reasons.
lintian --fail-on error,warning,info --display-info --info "$deb" >"$out/lintian.log" 2>&1 ||
    { cat "$out/lintian.log" >&2; fail "lintian reports the tags above"; }
echo "check_package: $(basename "$deb"): $(echo "$contents" | grep -c '[^/]$') files," \
    "$(stat -c %s "$deb") bytes, lintian: $(grep -c '^[EWIP]:' "$out/lintian.log" || true) tags"
