#!/usr/bin/env bash
# Builds our modules and plants against the installed LinuxCNC's headers, warnings as
# errors, installs them with `cmake --install` into a staging root, and checks that they
# land in the folder the real host loads modules from, link no host library of ours and
# leave the HAL and RTAPI calls to the host. The staged folder, as OUT/modules, is what
# the other real-host tests load; OUT/card-modules links the same and the card's stand-in.
# Skipped where LinuxCNC's headers are not installed.
# Usage: build_modules.sh SOURCE_DIR OUT [CXX_COMPILER [BUILD_TYPE]]
set -euo pipefail
# grep reads the whole of its input here (no -q): a writer stopped early by a grep that
# is done would fail its pipeline under pipefail.
source_dir=$1
out=$2
compiler=${3:-c++}
build_type=${4:-RelWithDebInfo}
include=/usr/include/linuxcnc
conf=/etc/linuxcnc/rtapi.conf
fail() { echo "build_modules: $*" >&2; exit 1; }
[ -r "$include/hal.h" ] && [ -r "$conf" ] || {
    echo "build_modules: skipped: LinuxCNC is not installed (make test installs it, or: sudo apt-get install linuxcnc-uspace linuxcnc-uspace-dev)"
    exit 77
}
# Where the real host loads modules from, by its own configuration.
rtlibdir=$(sed -n 's/^RTLIB_DIR=//p' "$conf" | tail -n 1)

rm -rf "$out"
mkdir -p "$out"
cmake -S "$source_dir" -B "$out/build" -DVANTOR_LINUXCNC_INCLUDE_DIR="$include" \
    -DVANTOR_WERROR=ON -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$build_type" \
    >"$out/configure.log" 2>&1 || { cat "$out/configure.log" >&2; fail "configure failed"; }
cmake --build "$out/build" -j 4 >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; fail "build failed"; }
if grep -n 'warning' "$out/build.log" >&2; then fail "the build warns"; fi
DESTDIR="$out/stage" cmake --install "$out/build" >"$out/install.log" 2>&1 ||
    { cat "$out/install.log" >&2; fail "install failed"; }

modules=$out/stage$rtlibdir
for module in vantor_gearbox lubrication_ostrel vantor_interlock plant_gearbox plant_spindle plant_lube; do
    so=$modules/$module.so
    [ -e "$so" ] || fail "cmake --install put no $module.so in $rtlibdir"
    if readelf -d "$so" | grep libhalhost >/dev/null; then fail "$module links our host library"; fi
    if readelf -d "$so" | grep -E 'R(UN)?PATH' >/dev/null; then fail "$module has a run-time path"; fi
    nm -D --undefined-only "$so" | grep -w hal_init >/dev/null || fail "$module defines hal_init itself"
done
ln -s "$modules" "$out/modules"
# The card's stand-in is a test's, never installed: the card test loads it from a folder
# of its own beside links to the installed modules.
standin=$out/build/test-modules/card_standin.so
[ -e "$standin" ] || fail "no card_standin.so in $out/build/test-modules"
[ ! -e "$modules/card_standin.so" ] || fail "cmake --install installed the card's stand-in"
mkdir "$out/card-modules"
ln -s "$modules"/*.so "$standin" "$out/card-modules/"
echo "build_modules: $(ls "$modules" | wc -l) modules built ($compiler, $build_type) and installed into the staging folder $modules (LinuxCNC's $rtlibdir itself is left as it is)"
