#!/usr/bin/env bash
# Installs a build into a fresh temporary prefix and checks the tree an integrator gets:
# every file in its usual place, run-time paths that stay inside the prefix, the manual
# pages found by name, and the installed programs running the installed modules.
# Usage: check_install.sh BUILD_DIR
set -euo pipefail
# grep reads the whole of its input here (no -q): a writer stopped early by a grep that
# is done would fail its pipeline under pipefail.
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "check_install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

moduledir=$prefix/lib/vantor_hal/modules
for file in \
    lib/libhalhost.so \
    lib/vantor_hal/modules/vantor_gearbox.so \
    lib/vantor_hal/modules/lubrication_ostrel.so \
    lib/vantor_hal/modules/vantor_interlock.so \
    include/vantor_hal/hal.h \
    include/vantor_hal/halhost/host.h \
    share/man/man9/vantor_gearbox.9 \
    share/man/man9/lubrication_ostrel.9 \
    share/man/man9/vantor_interlock.9 \
    share/man/man9/plant_gearbox.9 \
    share/man/man9/plant_spindle.9 \
    share/man/man9/plant_lube.9 \
    share/man/man1/halsim.1 \
    share/vantor_hal/machine/vantor.ini \
    share/vantor_hal/machine/sim.ini \
    share/vantor_hal/machine/gearbox.hal \
    share/vantor_hal/examples/machine-sim.hal \
    share/doc/vantor_hal/README.md \
    share/doc/vantor_hal/commissioning.md \
    bin/halsim \
    lib/vantor_hal/modules/plant_gearbox.so \
    lib/vantor_hal/modules/plant_spindle.so \
    lib/vantor_hal/modules/plant_lube.so; do
    [ -e "$prefix/$file" ] || fail "missing $file"
done

# Nothing installed may point back into the build tree.
for file in "$prefix"/bin/* "$prefix"/lib/*.so "$moduledir"/*.so; do
    if readelf -d "$file" | grep -E 'R(UN)?PATH' | grep -F "$(cd "$build" && pwd)" >/dev/null; then
        fail "$file has a run-time path into the build tree"
    fi
done
# The modules find the installed host library through their own run-time path.
ldd "$moduledir/vantor_gearbox.so" | grep -F "$prefix/lib/vantor_hal/modules/../../libhalhost.so" >/dev/null ||
    fail "vantor_gearbox.so does not resolve libhalhost.so inside the prefix"

# The manual pages by name, as an integrator looks them up.
for page in 9/vantor_gearbox 9/lubrication_ostrel 9/vantor_interlock 9/plant_gearbox 9/plant_spindle 9/plant_lube \
    1/halsim; do
    MANPATH=$prefix/share/man MANWIDTH=80 man "${page%/*}" "${page#*/}" 2>&1 | grep "^NAME" >/dev/null ||
        fail "man $page does not show the installed page"
done

# The installed halsim loads the installed modules, not the build's, and runs the
# installed examples against the installed plants.
shown=$(printf 'loadrt vantor_gearbox\nshow comp\n' | "$prefix/bin/halsim" -)
echo "$shown" | grep vantor_gearbox >/dev/null || fail "installed halsim loaded no gearbox"
# machine-sim.hal needs LinuxCNC's estop_latch module.
examples="gear-change.hal"
[ -e /usr/lib/linuxcnc/modules/estop_latch.so ] && examples="machine-sim.hal $examples"
for example in $examples; do
    (cd "$prefix/share/vantor_hal/examples" && "$prefix/bin/halsim" -o "$prefix/out" "$example" >/dev/null) ||
        fail "installed halsim fails on the installed $example"
done
echo "check_install: $prefix is complete"
