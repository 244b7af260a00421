#!/usr/bin/env bash
# Run by ctest after every test run (CTestCustom.cmake in the build folder), in the build
# folder. Says in one line per reason how many tests were skipped and why, from the
# "NAME: skipped: REASON" (or "SKIPPED: REASON") lines the skipping tests print (each
# reason ends with what runs them); ctest itself lists only their names. For failed
# tests, the command that runs one again with its output. Run as root in a build folder
# another user owns (sudo make test), it gives what the run wrote there back to that
# user, so the user's next run can replace it.
set -uo pipefail
# ctest writes this run's log under a temporary name and renames it after this script.
log=Testing/Temporary/LastTest.log.tmp
[ -r "$log" ] || log=Testing/Temporary/LastTest.log
if [ -r "$log" ]; then
    # The first skip line of each test's output; a test block starts at "N/M Testing:".
    # GoogleTest's GTEST_SKIP prints "FILE:LINE: Skipped", then the reason.
    awk '/^[0-9]+\/[0-9]+ Testing: / { taken = 0 }
         !taken && gtest_skip { print; taken = 1 }
         { gtest_skip = /: Skipped$/ }
         !taken && match($0, /^([A-Za-z_.-]+: skipped|SKIPPED): /) {
             print substr($0, RLENGTH + 1); taken = 1 }' "$log" |
        sort | uniq -c | sort -rn |
        while read -r count reason; do
            echo "ctest: $count test$([ "$count" = 1 ] || echo s) skipped: $reason"
        done
    # A test's block ends in "Test Passed." or "Test Failed." (a skip is neither).
    failed=$(awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
                  /^Test Failed\./ { print name }' "$log")
    if [ -n "$failed" ]; then
        echo "ctest: $(echo "$failed" | wc -l) failed, each with its output above; one again:"
        echo "ctest:   ctest --test-dir $PWD --output-on-failure -R '^$(echo "$failed" | head -n 1)\$'"
    fi
fi
bash "$(dirname "$0")/give_back_files.sh" . .
exit 0
