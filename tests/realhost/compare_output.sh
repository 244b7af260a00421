#!/usr/bin/env bash
# Runs a HAL file in plain halcmd syntax in LinuxCNC's realtime host and in halsim and
# checks that the two print the same. With --show, both outputs pass through
# normalize_show.sh first, which masks what must differ between the hosts (ids,
# addresses, process ids, measured times) and halsim's extras after the shared columns.
# Usage: compare_output.sh [--show] HALSIM HALSIM_MODULE_DIR REAL_MODULE_DIR FILE WORK [MORE...]
# FILE runs in WORK, with copies of the files MORE beside it (the files it sources).
set -euo pipefail
filter=cat
if [ "$1" = "--show" ]; then
    filter="bash $(cd "$(dirname "$0")" && pwd)/normalize_show.sh"
    shift
fi
halsim=$1
halsim_modules=$2
real_modules=$3
file=$4
work=$5
here=$(cd "$(dirname "$0")" && pwd)
name=$(basename "$file" .hal)
[ "$name" = test ] && name=$(basename "$(dirname "$file")")
fail() { echo "compare_output $name: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cp "$file" "${@:6}" "$work/"
status=0
bash "$here/realhost.sh" -C "$work" "$real_modules" "$work/$(basename "$file")" \
    >"$work/real.raw" 2>&1 || status=$?
[ "$status" = 77 ] && { cat "$work/real.raw"; exit 77; }
[ "$status" = 0 ] || { cat "$work/real.raw" >&2; fail "the real host failed to run it"; }
(cd "$work" && "$halsim" -M "$halsim_modules" "$(basename "$file")") >"$work/halsim.raw" 2>&1 ||
    { cat "$work/halsim.raw" >&2; fail "halsim failed to run it"; }
# The real host's notes about how it runs are no output of the file.
grep -v -e '^Running with fallback_uid' -e '^Note: Using POSIX' "$work/real.raw" |
    $filter >"$work/real.out"
$filter <"$work/halsim.raw" >"$work/halsim.out"
[ -s "$work/real.out" ] || fail "the real host printed nothing"
diff -u "$work/real.out" "$work/halsim.out" >&2 || fail "the real host's output (-) differs from halsim's (+)"
echo "compare_output $name: $(wc -l <"$work/real.out") lines equal"
