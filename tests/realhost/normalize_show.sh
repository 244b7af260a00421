#!/usr/bin/env bash
# Reads halcmd's or halsim's `show` output on stdin and writes it with what must differ
# between the two hosts masked: halcmd's process id (in its component's name and PID
# column), code and argument addresses, measured times (in save's setp lines too); the
# real host's notes go.
set -euo pipefail
sed -E \
    -e '/^Running with fallback_uid/d' -e '/^Note: Using POSIX/d' \
    -e 's/halcmd[0-9]+/halcmdPID/g' -e 's/^( +[0-9]+  User  halcmdPID) +[0-9]+ /\1 PID /' \
    -e 's/^( [ 0-9]{5}  .{11}).{12}(  [^ ]+\.(time|tmax|tmax-increased)( |$))/\1      MASKED\2/' \
    -e 's/^ ([0-9]{5})  [0-9a-f]+  [0-9a-f]+  / \1  CODE          ARG           /' \
    -e 's/^( *[0-9]+  (YES|NO )  .*)\( *-?[0-9]+, *-?[0-9]+ \).*/\1( TIME )/' \
    -e 's/^(setp [^ ]+\.tmax) +-?[0-9]+$/\1 MASKED/'
