#!/usr/bin/env bash
# The source tree as git sees it, before and after the tests: no test (and nothing a test
# runs, LinuxCNC on the machine's configuration included) may leave a file there that git
# would show, nor change one it keeps.
# Usage: tree_status.sh record|compare SOURCE_DIR SNAPSHOT
#   record   writes git's view of SOURCE_DIR (modified and untracked files) to SNAPSHOT
#   compare  fails, naming them, when files were added to that view since
# Skipped (77) where SOURCE_DIR is not a git checkout or git is not installed.
set -euo pipefail
mode=$1
source_dir=$2
snapshot=$3
command -v git >/dev/null || { echo "tree_status: skipped: git is not installed"; exit 77; }
# Run as root in another user's checkout (sudo make test), git asks to be told the folder
# is safe; and it writes nothing into the checkout (no index refresh) that would then be root's.
view() {
    GIT_OPTIONAL_LOCKS=0 git -c safe.directory="$source_dir" -C "$source_dir" \
        status --porcelain=v1 --untracked-files=all
}
git -c safe.directory="$source_dir" -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1 || {
    echo "tree_status: skipped: $source_dir is not a git checkout"
    exit 77
}
case $mode in
    record) view >"$snapshot" ;;
    compare)
        [ -z "${HALSIM_UPDATE_EXPECTED:-}" ] || {
            echo "tree_status: skipped: HALSIM_UPDATE_EXPECTED rewrote files in the tree (git diff shows them)"
            exit 77
        }
        [ -r "$snapshot" ] || { echo "tree_status: no snapshot $snapshot (the test tree_status_before makes it)" >&2; exit 1; }
        added=$(comm -13 <(sort "$snapshot") <(view | sort))
        if [ -n "$added" ]; then
            echo "tree_status: the tests left these in the source tree (git status --porcelain):" >&2
            echo "$added" >&2
            exit 1
        fi
        echo "tree_status: the source tree as git sees it is as it was before the tests"
        ;;
    *) echo "usage: tree_status.sh record|compare SOURCE_DIR SNAPSHOT" >&2; exit 2 ;;
esac
