#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, starting from its checked-in corpus (left
# unchanged: new inputs go to a scratch folder). Fails on the first crash or violated
# invariant; the reproducer is left in the scratch folder, named in the output.
#
#   fuzz/run.sh [BUILD_DIR] [SECONDS]    (defaults: build-fuzz, 60)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-60}
targets=(gearbox_cycle_fuzzer halsim_script_fuzzer elf_reader_fuzzer)
# Each target's own flags: the longest input worth trying, a dictionary of its words,
# and how long one input may take before it counts as hanging. halsim's target loads and
# unloads modules for every input; its memory stays flat once ASan's quarantine of freed
# blocks (256 MB) is full, well inside libFuzzer's usual limit.
declare -A flags=(
    [gearbox_cycle_fuzzer]="-max_len=512"
    [halsim_script_fuzzer]="-max_len=2048 -dict=fuzz/halsim.dict -timeout=10 -rss_limit_mb=2048"
    [elf_reader_fuzzer]="-max_len=256"
)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vantor-fuzz.XXXXXX")
for target in "${targets[@]}"; do
    mkdir -p "$scratch/$target"
    echo "== $target for ${seconds}s"
    status=0
    mkdir -p "$scratch/$target.tmp"
    # shellcheck disable=SC2086 # the flags are words
    TMPDIR="$scratch/$target.tmp" "$build/bin/$target" -max_total_time="$seconds" \
        -print_final_stats=1 ${flags[$target]} -artifact_prefix="$scratch/$target/" \
        "$scratch/$target" "fuzz/corpus/$target" >"$scratch/$target.log" 2>&1 || status=$?
    grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::average_exec_per_sec|INFO: seed corpus)|invariant|violated|ERROR|SUMMARY' \
        "$scratch/$target.log" || true
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$scratch/$target.log" >&2
        echo "$target failed (exit $status); log and reproducer in $scratch" >&2
        exit 1
    fi
done
rm -rf "$scratch"
