#!/usr/bin/env bash
# The mutation check of the machine's interlocks: each mutant is a copy of the project with
# one change to machine/ or to the interlock component (a rule left out with
# -DVANTOR_INTERLOCK_WITHOUT, a net cut or swapped, a time limit raised), and must fail at
# least one test. The fast tests (the interlock's and the machine's ctest tests that need
# no LinuxCNC run) run for every mutant; with --gcode, the LinuxCNC G-code test runs for
# each mutant the fast tests let through. Prints one line per mutant and the score.
#
# Usage: tests/machine/mutation_check.sh [--gcode[=SCENARIOS]] [--list] [MUTANT...]
#   MUTANT     names from --list (default: all)
#   SCENARIOS  the G-code test's scenarios to play, such as 4,13-16 (default: all)
#   WORK     environment: the folder for the copies and builds (default: a temporary one,
#            removed at the end); kept between runs, so the builds are incremental.
# Takes minutes without --gcode (one build, then one module per mutant), about five more
# per G-code run. Not run by ctest. Exit status: 0 when every mutant is caught, 1 else.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

gcode=0
scenarios=""
list=0
wanted=()
for arg in "$@"; do
    case $arg in
    --gcode) gcode=1 ;;
    --gcode=*) gcode=1; scenarios=${arg#--gcode=} ;;
    --list) list=1 ;;
    -*) echo "mutation_check: unknown option $arg" >&2; exit 2 ;;
    *) wanted+=("$arg") ;;
    esac
done

# name|file|change: a perl substitution applied to a file of the project (it must change
# the file). The rules: the component built without one, by the build switch its header
# reads (defined at the header's top, so only what includes it is built again).
mutants=(
    "drive-not-gated-by-machine-on|interlock/vantor_interlock.cpp|s/s\.spindle_armed && machine_on && !estop/s.spindle_armed \&\& !estop/"
    "backgear-motor-not-watched|machine/machine-logic.hal|s/^net gb-backgear-motor +vantor-interlock\.backgear-motor\n//m"
    "range-filter-one-period|interlock/vantor_interlock.h|s/constexpr int RANGE_PERIODS = 10;/constexpr int RANGE_PERIODS = 1;/"
    "range-fast-slow-swapped|machine/machine-logic.hal|s/vantor-interlock\.drive-fast\n/vantor-interlock.drive-SWAP\n/; s/vantor-interlock\.drive-slow\n/vantor-interlock.drive-fast\n/; s/vantor-interlock\.drive-SWAP\n/vantor-interlock.drive-slow\n/"
    "shift-timeout-tenfold|machine/sim.ini|s/^SHIFT_TIMEOUT = 15\$/SHIFT_TIMEOUT = 150/m"
    "pressure-timeout-tenfold|machine/sim.ini|s/^PRESSURE_TIMEOUT = 5\$/PRESSURE_TIMEOUT = 50/m"
    "gearbox-estop-request-cut|machine/machine-logic.hal|s/^net gb-estop-request +vantor-interlock\.gearbox-estop-request\n//m"
    "drive-at-speed-unwired|machine/machine-logic.hal|s/^net drive-at-speed +vantor-interlock\.drive-at-speed\n//m"
    "feed-hold-unwired|machine/motion.hal|s/^net feed-hold .*\n//m"
    "jog-not-seen|machine/machine-logic.hal|s/^net jog-active +vantor-interlock\.jog-active\n//m"
    "spindle-reverse-unwired|machine/machine-logic.hal|s/^net spindle-cmd-rev +vantor-interlock\.spindle-reverse\n//m"
)
rules=$(sed -n 's/^ *X([a-z_]*, "\([a-z-]*\)",.*/\1/p' "$source_dir/interlock/vantor_interlock.h")
for rule in $rules; do
    mutants+=("without-$rule|interlock/vantor_interlock.h|s/\\A/#define VANTOR_INTERLOCK_WITHOUT $rule\\n/")
done

if [ "$list" = 1 ]; then
    for mutant in "${mutants[@]}"; do echo "${mutant%%|*}"; done
    exit 0
fi

work=${WORK:-}
if [ -z "$work" ]; then
    work=$(mktemp -d /tmp/machine-mutants-XXXXXX)
    trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
pristine=$work/pristine
copy=$work/src
rm -rf "$pristine"
mkdir -p "$pristine"
# The project as it stands, uncommitted changes included, without its build folders.
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 -I{} sh -c '[ ! -e "{}" ] || printf "%s\0" "{}"' | tar -c --null -T - -f -) |
    tar -x -C "$pristine"
rm -rf "$copy"
cp -r "$pristine" "$copy"

host_build=$work/build-host
real_build=$work/build-linuxcnc
fast_tests='^(scenario\.machine|machine_checks|MachineConfiguration|Interlock|interlock)'

configure() {  # build dir, extra cmake flags...
    local dir=$1
    shift
    cmake -S "$copy" -B "$dir" -DVANTOR_WERROR=OFF "$@" >"$dir.configure.log" 2>&1
}

catches=0
total=0
survivors=()
for mutant in "${mutants[@]}"; do
    IFS='|' read -r name target change <<<"$mutant"
    if [ ${#wanted[@]} -gt 0 ] && [[ ! " ${wanted[*]} " == *" $name "* ]]; then
        continue
    fi
    total=$((total + 1))
    # The copy back to the pristine project, then this mutant's one change; the build
    # folders stay, so only what the change touches is built again.
    # The last mutant's file back as it was: copied, it gets the time of the copy, so the
    # build sees it changed.
    if [ -n "${last_target:-}" ]; then
        cp "$pristine/$last_target" "$copy/$last_target"
    fi
    last_target=$target
    before=$(md5sum <"$copy/$target")
    perl -0pi -e "$change" "$copy/$target"
    if [ "$(md5sum <"$copy/$target")" = "$before" ]; then
        echo "mutation_check: $name: the change does not apply to $target" >&2
        exit 2
    fi
    if [ ! -e "$host_build/CMakeCache.txt" ]; then
        mkdir -p "$host_build"
        configure "$host_build"
    fi
    caught=""
    if ! cmake --build "$host_build" -j "${JOBS:-8}" >"$work/$name.build.log" 2>&1; then
        caught="the build"
    elif ! ctest --test-dir "$host_build" -R "$fast_tests" -E interlock_mutant -j "${JOBS:-8}" \
        >"$work/$name.ctest.log" 2>&1; then
        caught="ctest: $({ grep -E '^[[:space:]]*[0-9]+ - ' "$work/$name.ctest.log" || true; } |
            sed 's/^[[:space:]]*[0-9]* - //; s/ (.*//' | head -3 | tr '\n' ' ')"
    elif [ "$gcode" = 1 ]; then
        if [ ! -e "$real_build/CMakeCache.txt" ]; then
            mkdir -p "$real_build"
            configure "$real_build" -DVANTOR_LINUXCNC_INCLUDE_DIR=/usr/include/linuxcnc \
                -DCMAKE_BUILD_TYPE=RelWithDebInfo
        fi
        modules=$work/modules
        rm -rf "$modules"
        mkdir -p "$modules"
        cmake --build "$real_build" -j "${JOBS:-8}" --target vantor_gearbox lubrication_ostrel \
            vantor_interlock plant_gearbox plant_spindle plant_lube >"$work/$name.real.log" 2>&1
        cp "$real_build"/modules/*.so "$modules/"
        rm -rf "$work/gcode-$name"
        if ! python3 "$copy/tests/machine/gcode_test.py" --config "$copy/machine" \
            --realhost "$copy/tests/realhost/realhost.sh" --modules "$modules" \
            ${scenarios:+--scenarios "$scenarios"} \
            --work "$work/gcode-$name" >"$work/$name.gcode.log" 2>&1; then
            caught="G-code test: $({ grep -E '^FAIL: scenario' "$work/$name.gcode.log" || true; } |
                sed 's/^FAIL: //; s/: .*//' | sort -u | head -4 | tr '\n' ' ')"
        fi
    fi
    if [ -n "$caught" ]; then
        catches=$((catches + 1))
        printf "caught    %-36s %s\n" "$name" "$caught"
    else
        survivors+=("$name")
        printf "SURVIVED  %-36s (%s)\n" "$name" "$([ "$gcode" = 1 ] && echo "every test" ||
            echo "the fast tests; --gcode runs the G-code test too")"
    fi
done
echo "mutation score: $catches of $total caught${survivors:+; survivors: ${survivors[*]}}"
[ "$catches" = "$total" ]
