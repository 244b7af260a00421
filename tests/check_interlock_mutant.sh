#!/usr/bin/env bash
# The interlock built without one rule must fail its table of rules, in a row of that rule.
# Usage: check_interlock_mutant.sh RULES_TEST MODULE_DIR RULE
set -uo pipefail
test_program=$1
module_dir=$2
rule=$3
[ -e "$module_dir/vantor_interlock.so" ] || { echo "no $module_dir/vantor_interlock.so" >&2; exit 1; }
output=$(VANTOR_INTERLOCK_MODULE_DIR="$module_dir" "$test_program" \
    --gtest_filter='InterlockRules.EachRuleActsInThePeriodItsDelayRunsOut' 2>&1)
status=$?
if [ "$status" = 0 ]; then
    echo "without $rule the table of rules passes: no row catches its removal" >&2
    exit 1
fi
if ! grep -F "rule $rule:" <<<"$output" >/dev/null; then
    echo "without $rule the table fails, but in no row of $rule:" >&2
    echo "$output" >&2
    exit 1
fi
echo "without $rule: $(grep -c -F "rule $rule:" <<<"$output") check(s) of its rows fail; rows of other rules failing: $(grep -o '^rule [a-z-]*:' <<<"$output" | sort -u | grep -v -x -F "rule $rule:" | tr -d ':' | sed 's/^rule //' | tr '\n' ' ')"
