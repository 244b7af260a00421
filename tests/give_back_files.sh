#!/usr/bin/env bash
# Usage: give_back_files.sh OWNER_DIR DIR...
# As root, gives every file under each DIR that root owns to the owner of OWNER_DIR, when
# that is another user: a test run as root (sudo make test) in a user's project folder
# then leaves nothing there that the user cannot replace. Does nothing otherwise.
set -euo pipefail
[ "$(id -u)" = 0 ] || exit 0
owner=$(stat -c %u:%g "$1")
[ "${owner%%:*}" != 0 ] || exit 0
shift
for dir in "$@"; do
    [ -e "$dir" ] && find "$dir" -user 0 -exec chown -h "$owner" {} +
done
exit 0
