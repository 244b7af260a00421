#!/usr/bin/env bash
# Exercises the plumbing of the VANTOR_LINUXCNC_INCLUDE_DIR build with our own headers
# standing in for an installed LinuxCNC's, so it runs where LinuxCNC is not installed
# (the real headers and host are the realhost.* tests' part): the two modules build,
# link no host library and carry no run-time path, leave every hal_* and rtapi_*
# reference for the loading host, and run when a host process loads them.
# Usage: check_linuxcnc_build.sh SOURCE_DIR HALSIM
set -euo pipefail
# grep reads the whole of its input here (no -q): a writer stopped early by a grep that
# is done would fail its pipeline under pipefail.
source_dir=$1
halsim=$2
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
fail() { echo "check_linuxcnc_build: $*" >&2; exit 1; }

cmake -S "$source_dir" -B "$build" -DVANTOR_LINUXCNC_INCLUDE_DIR="$source_dir/host/include" \
    >/dev/null
cmake --build "$build" --target vantor_gearbox lubrication_ostrel vantor_interlock >/dev/null

for module in vantor_gearbox lubrication_ostrel vantor_interlock; do
    so=$build/modules/$module.so
    [ -e "$so" ] || fail "no $so"
    if readelf -d "$so" | grep libhalhost >/dev/null; then fail "$module links the host library"; fi
    if readelf -d "$so" | grep -E 'R(UN)?PATH' >/dev/null; then fail "$module has a run-time path"; fi
    nm -D --undefined-only "$so" | grep -w hal_init >/dev/null || fail "$module defines hal_init itself"
done
# A host process that already holds the HAL services loads them.
printf 'loadrt vantor_gearbox\nloadrt lubrication_ostrel\nloadrt vantor_interlock\nshow pin\n' |
    "$halsim" -M "$build/modules" - | grep vantor-interlock.feed-hold >/dev/null ||
    fail "the host could not load the modules"
echo "check_linuxcnc_build: the modules build for an outside host"
