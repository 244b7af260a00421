#!/usr/bin/env bash
# Runs each HAL file in LinuxCNC's realtime host and in halsim and checks that the two
# print the same (show output masked as normalize_show.sh masks it) and end alike: both
# at the end of the file, or both stopped at the same line by an error, with the same
# status (halrun's 1; where the real host names no line, as for a refusal of HAL's own,
# the output up to the stop shows where).
# Usage: compare_language.sh HALSIM HALSIM_MODULE_DIR REAL_MODULE_DIR WORK FILE...
# The .txt files beside a FILE go with it (the input a file reads).
set -euo pipefail
halsim=$1
halsim_modules=$2
real_modules=$3
work=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
failed=0
rm -rf "$work"
mkdir -p "$work"
# The line an error stopped the file at, from "FILE:LINE: ..." on standard error.
error_line() { sed -n -E "s/^(.*\/)?$1:([0-9]+): .*/\2/p" "$2" | grep -v Warning | head -n 1; }
for file in "$@"; do
    name=$(basename "$file")
    cp "$file" "$work/"
    # The input files beside it (halstreamer's).
    find "$(dirname "$file")" -maxdepth 1 -name '*.txt' -exec cp {} "$work/" \;
    real_status=0
    bash "$here/realhost.sh" -C "$work" "$real_modules" "$work/$name" \
        >"$work/$name.real.raw" 2>"$work/$name.real.err" || real_status=$?
    if [ "$real_status" = 77 ]; then cat "$work/$name.real.raw"; exit 77; fi
    sim_status=0
    (cd "$work" && "$halsim" -T -M "$halsim_modules" "$name") >"$work/$name.sim.raw" \
        2>"$work/$name.sim.err" || sim_status=$?
    bash "$here/normalize_show.sh" <"$work/$name.real.raw" >"$work/$name.real.out"
    bash "$here/normalize_show.sh" <"$work/$name.sim.raw" >"$work/$name.sim.out"
    what=""
    if ! diff -q "$work/$name.real.out" "$work/$name.sim.out" >/dev/null; then
        # A module loaded right after halcmd started a program may take its id before
        # halcmd has joined HAL again (a race of two processes in the real host): once more.
        real_status=0
        bash "$here/realhost.sh" -C "$work" "$real_modules" "$work/$name" \
            >"$work/$name.real.raw" 2>"$work/$name.real.err" || real_status=$?
        bash "$here/normalize_show.sh" <"$work/$name.real.raw" >"$work/$name.real.out"
    fi
    if ! diff -u "$work/$name.real.out" "$work/$name.sim.out" >"$work/$name.diff"; then
        what="the output differs (real -, halsim +):"$'\n'"$(cat "$work/$name.diff")"
    elif [ "$real_status" = 0 ] && [ "$sim_status" != 0 ]; then
        what="halsim failed ($sim_status) where the real host did not: $(cat "$work/$name.sim.err")"
    elif [ "$real_status" != "$sim_status" ]; then
        what="the real host failed ($real_status: $(cat "$work/$name.real.err")), halsim ended with $sim_status"
    elif [ "$real_status" != 0 ] && [ -n "$(error_line "$name" "$work/$name.real.err")" ] &&
        [ "$(error_line "$name" "$work/$name.real.err")" != "$(error_line "$name" "$work/$name.sim.err")" ]; then
        what="the real host stopped at line $(error_line "$name" "$work/$name.real.err"), halsim at line $(error_line "$name" "$work/$name.sim.err")"
    fi
    if [ -n "$what" ]; then
        echo "compare_language $name: $what" >&2
        failed=1
    else
        echo "compare_language $name: equal ($(wc -l <"$work/$name.real.out") lines, status $real_status and $sim_status)"
    fi
done
exit $failed
