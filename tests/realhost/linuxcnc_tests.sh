#!/usr/bin/env bash
# Runs the HAL-level test folders of LinuxCNC's own source tree (tests/: a folder with a
# test.hal or a test.sh, and an expected output or a checkresult script) unchanged in
# halsim, and with --real in the real host as well, as LinuxCNC's runtests runs them: the
# output of test.hal (or of `bash -x test.sh`) is the result, which must equal expected or
# pass checkresult. A test.sh reaches halsim through a halrun of its own on the PATH.
#
# Usage: linuxcnc_tests.sh [--real REAL_MODULE_DIR] HALSIM HALSIM_MODULE_DIR TESTS_DIR WORK
#   TESTS_DIR  LinuxCNC's tests/ folder (from its source package, e.g. apt-get source
#              linuxcnc); it is copied to WORK and left as it is. "-": the folder that
#              VANTOR_LINUXCNC_TESTS names, skipped (status 77) when it names none.
# Prints one line per folder and the counts. Fails when halsim fails a folder the real
# host passes (with --real) or, without it, any folder not listed below as different by
# design.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
real_modules=""
if [ "${1:-}" = "--real" ]; then
    real_modules=$(cd "$2" && pwd)
    shift 2
fi
[ $# = 4 ] || {
    echo "usage: linuxcnc_tests.sh [--real REAL_MODULE_DIR] HALSIM HALSIM_MODULE_DIR TESTS_DIR WORK" >&2
    exit 2
}
halsim=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
halsim_modules=$(cd "$2" && pwd)
tests=$3
if [ "$tests" = - ]; then
    tests=${VANTOR_LINUXCNC_TESTS:-}
    if [ -z "$tests" ] || [ ! -d "$tests" ]; then
        echo "linuxcnc_tests: skipped: VANTOR_LINUXCNC_TESTS names no folder of LinuxCNC's" \
            "tests; VANTOR_LINUXCNC_TESTS=SOURCE/tests ctest -R linuxcnc_tests (see doc/halsim.md)"
        exit 77
    fi
fi
tests=$(cd "$tests" && pwd)
work=$4
rm -rf "$work"
mkdir -p "$work/shim"
work=$(cd "$work" && pwd)

# What halsim cannot run, by design; each with the reason printed for it.
declare -A by_design=(
    [halmodule.1]="halsim runs no Python program with LinuxCNC's hal module"
    [hm2-idrom]="halsim has no Mesa card driver and no kernel log"
    [loadrt.2]="halsim prints a module's messages in its timeline, on standard output"
    [mb2hal/mb2hal.1a]="halsim runs no mb2hal (Modbus)"
    [mb2hal/mb2hal.1b]="halsim runs no mb2hal (Modbus)"
    [mb2hal/mb2hal.2a]="halsim runs no mb2hal (Modbus)"
    [mb2hal/mb2hal.2b]="halsim runs no mb2hal (Modbus)"
    [save.0]="halsim is one process: halcmd runs apart from it do not share its HAL"
)

# halrun as the test scripts call it: [-k] [-f] FILE, or FILE.
cat >"$work/shim/halrun" <<EOF
#!/usr/bin/env bash
args=(-M "$halsim_modules")
while [ \$# -gt 0 ]; do
    case "\$1" in
        -k) args+=(-k) ;;
        -f) ;;
        -*) echo "halrun (halsim): option \$1 is not taken" >&2; exit 1 ;;
        *) args+=("\$1") ;;
    esac
    shift
done
exec "$halsim" "\${args[@]}"
EOF
chmod +x "$work/shim/halrun"

# The folders, as runtests finds them.
folders=()
while IFS= read -r test; do
    dir=$(dirname "$test")
    [ -e "$tests/$dir/expected" ] || [ -e "$tests/$dir/checkresult" ] || continue
    if [ "$(basename "$test")" = test.sh ] &&
        { ! grep -q -E 'halrun|halcmd' "$tests/$test" ||
            grep -q -E 'linuxcnc |rs274|halcompile|python|\.ini' "$tests/$test"; }; then
        continue  # a whole LinuxCNC, the interpreter or the compiler: not HAL-level
    fi
    [ -e "$tests/$dir/skip" ] && continue
    folders+=("$dir")
done < <(cd "$tests" && find . \( -name test.hal -o -name test.sh \) -printf '%P\n' | sort)

# run HOST DIR: runs the folder's test in HOST's copy of the tree; prints why it fails.
run() {
    local host=$1 dir=$2 copy="$work/$1/$2" status=0 test
    test=test.hal
    [ -e "$copy/test.hal" ] || test=test.sh
    for _ in 1 2 3; do  # as runtests: a sampler overrun in real time is run again
        status=0
        if [ "$host" = real ]; then
            if [ "$test" = test.hal ]; then
                TEST_DIR="$copy" bash "$here/realhost.sh" -C "$copy" "$real_modules" \
                    "$copy/test.hal" >"$copy/result" 2>"$copy/stderr" || status=$?
            else
                TEST_DIR="$copy" REALTIME=/usr/lib/linuxcnc/realtime \
                    bash "$here/realhost.sh" -C "$copy" "$real_modules" -- \
                    env PATH="$copy:$PATH" bash -x test.sh >"$copy/result" 2>"$copy/stderr" ||
                    status=$?
            fi
        elif [ "$test" = test.hal ]; then
            (cd "$copy" && TEST_DIR="$copy" "$halsim" -M "$halsim_modules" test.hal) \
                >"$copy/result" 2>"$copy/stderr" || status=$?
        else
            (cd "$copy" && TEST_DIR="$copy" PATH="$work/shim:$copy:$PATH" bash -x test.sh) \
                >"$copy/result" 2>"$copy/stderr" || status=$?
        fi
        grep -q '^overrun$' "$copy/result" || break
    done
    if [ "$status" = 77 ] && [ "$host" = real ]; then
        cat "$copy/result"
        exit 77
    fi
    if [ "$status" != 0 ]; then
        echo "exited with $status: $(grep -v -e fallback_uid -e 'Using POSIX' -e ': loadusr -w' \
            -e 'simulated time' -e 'between the simulated periods' "$copy/stderr" |
            grep -v '^+' | head -n 1 | cut -c1-150)"
    elif [ -e "$copy/checkresult" ]; then
        (cd "$work/$host" && "$copy/checkresult" "$copy/result" >"$copy/check.out" 2>&1) ||
            echo "checkresult failed: $(head -n 1 "$copy/check.out" | cut -c1-150)"
    elif ! cmp -s "$copy/expected" "$copy/result"; then
        echo "differs from expected: $(diff "$copy/expected" "$copy/result" | grep -m 1 '^[<>]' |
            cut -c1-150)"
    fi
}

hosts=(sim)
[ -n "$real_modules" ] && hosts=(real sim)
for host in "${hosts[@]}"; do
    cp -a "$tests" "$work/$host"
done
real_passed=0
sim_passed=0
failed=0
for dir in "${folders[@]}"; do
    real_why=""
    if [ -n "$real_modules" ]; then
        real_why=$(run real "$dir")
        [ -z "$real_why" ] && real_passed=$((real_passed + 1))
    fi
    sim_why=$(run sim "$dir")
    line="$dir:"
    [ -n "$real_modules" ] && line+=" real ${real_why:-passes};"
    if [ -z "$sim_why" ]; then
        sim_passed=$((sim_passed + 1))
        line+=" halsim passes"
    elif [ -n "${by_design[$dir]:-}" ]; then
        line+=" halsim differs by design (${by_design[$dir]}): $sim_why"
    elif [ -n "$real_modules" ] && [ -n "$real_why" ]; then
        line+=" halsim $sim_why (the real host fails it too)"
    else
        line+=" halsim $sim_why"
        failed=1
    fi
    echo "$line"
done
summary="linuxcnc_tests: ${#folders[@]} folders;"
[ -n "$real_modules" ] && summary+=" the real host passes $real_passed,"
echo "$summary halsim passes $sim_passed"
exit $failed
