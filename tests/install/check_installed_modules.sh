#!/usr/bin/env bash
# Installing the product must not break its tests. In a throw-away copy of this system
# (in_overlay.sh), the real-host build is installed as the README's "cmake --install"
# does, into LinuxCNC's module folder; then the name check and a part of the real-host
# suite must pass, on the build's modules. And what the name check is for still holds: a
# module of LinuxCNC's own (one without our mark) that has one of our names is refused
# by the check and by the real-host runner, and so is ours installed over a file that a
# LinuxCNC package owns.
# Usage: check_installed_modules.sh SOURCE_DIR BUILD_DIR
# Skipped (77) with the reason where there is no real-host build or no copy of the system
# can be made (not root, no overlay file system).
set -euo pipefail
# grep reads the whole of its input here (no -q): a writer stopped early by a grep that
# is done would fail its pipeline under pipefail.
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
fail() { echo "check_installed_modules: $*" >&2; exit 1; }
step() { echo "check_installed_modules: $*"; }
realhost_tests='^(module_names_unique_in_linuxcnc|realhost\.(pins|show|sets-then-net|gear-change|stock\.and2))$'

if [ "${3:-}" != --inside ]; then
    [ -e "$build/realhost/build/CMakeCache.txt" ] || {
        echo "check_installed_modules: skipped: no real-host build (the test realhost.build makes it where LinuxCNC is installed: make test installs it)"
        exit 77
    }
    IN_OVERLAY_PATHS="$source_dir:$build" exec bash "$here/in_overlay.sh" bash "$0" \
        "$source_dir" "$build" --inside
fi

# From here on in the copy of the system.
rtlibdir=$(sed -n 's/^RTLIB_DIR=//p' /etc/linuxcnc/rtapi.conf | tail -n 1)
modules=$build/realhost/modules
work=$(mktemp -d)
cmake --install "$build/realhost/build" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }
for module in vantor_gearbox lubrication_ostrel vantor_interlock plant_gearbox plant_spindle plant_lube; do
    cmp "$modules/$module.so" "$rtlibdir/$module.so" || fail "cmake --install put no $module.so in $rtlibdir"
done
step "cmake --install put the six modules into $rtlibdir"

ctest --test-dir "$build" -FA '.*' --output-on-failure -R "$realhost_tests" >"$work/ctest.log" 2>&1 ||
    { cat "$work/ctest.log" >&2; fail "the real-host tests fail with our modules installed"; }
grep -F 'tests passed, 0 tests failed out of 6' "$work/ctest.log" >/dev/null ||
    { cat "$work/ctest.log" >&2; fail "not all six real-host tests ran"; }
bash "$source_dir/tests/realhost/check_module_names.sh" "$modules" >"$work/names.log" 2>&1 || true
grep -F '(6 of ours installed there)' "$work/names.log" >/dev/null ||
    { cat "$work/names.log" >&2; fail "the name check did not see our six installed modules"; }
step "with them installed, the name check and 5 real-host tests pass on the build's modules"

# A module LinuxCNC shipped under one of our names (one of its own, so without our mark).
cp "$rtlibdir/and2.so" "$rtlibdir/plant_lube.so"
if bash "$source_dir/tests/realhost/check_module_names.sh" "$modules" >"$work/names.log" 2>&1; then
    cat "$work/names.log" >&2
    fail "the name check accepts a module of LinuxCNC's own named plant_lube"
fi
grep -F 'plant_lube has the name of a module' "$work/names.log" >/dev/null ||
    { cat "$work/names.log" >&2; fail "the name check gives no reason"; }
if bash "$source_dir/tests/realhost/realhost.sh" "$modules" -- true >"$work/realhost.log" 2>&1; then
    fail "the real-host runner replaces a module of LinuxCNC's own named plant_lube"
fi
grep -F "plant_lube.so would replace LinuxCNC's own module" "$work/realhost.log" >/dev/null ||
    { cat "$work/realhost.log" >&2; fail "the real-host runner gives no reason"; }
cp "$modules/plant_lube.so" "$rtlibdir/plant_lube.so"

# Ours installed over a module that a LinuxCNC package owns (a module of ours named and2).
mkdir "$work/ours"
cp "$modules"/*.so "$work/ours/"
cp "$modules/plant_lube.so" "$work/ours/and2.so"
cp "$modules/plant_lube.so" "$rtlibdir/and2.so"
if bash "$source_dir/tests/realhost/check_module_names.sh" "$work/ours" >"$work/names.log" 2>&1; then
    cat "$work/names.log" >&2
    fail "the name check accepts ours installed over LinuxCNC's and2.so"
fi
grep -F 'and2: ours was installed over' "$work/names.log" >/dev/null ||
    { cat "$work/names.log" >&2; fail "the name check gives no reason"; }
step "a module of LinuxCNC's own with our name, and ours over LinuxCNC's file, are still refused"
