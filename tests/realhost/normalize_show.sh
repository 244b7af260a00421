#!/usr/bin/env bash
# Reads halcmd's or halsim's `show` output on stdin and writes it with what must differ
# between the two hosts masked: owner and component ids, process ids, code and argument
# addresses, measured times; halcmd's own user component and the real host's notes go,
# and so do halsim's extras after the shared columns (calls, cycles, simulated time).
set -euo pipefail
sed -E \
    -e '/^Running with fallback_uid/d' -e '/^Note: Using POSIX/d' \
    -e '/^ +[0-9]+  User  /d' \
    -e 's/^ +[0-9]+  (RT  )/    ID  \1/' \
    -e 's/^ +[0-9]+  (bit  |float|s32  |u32  ) /    ID  \1 /' \
    -e 's/^(    ID  .{11}).{12}(  [^ ]+\.(time|tmax|tmax-increased)( |$))/\1      MASKED\2/' \
    -e 's/^ [0-9]{5}  [0-9a-f]+  [0-9a-f]+  / ID     CODE          ARG           /' \
    -e 's/^(Realtime Threads:).*/\1/' \
    -e 's/^(     Period  FP     Name               \(     Time, Max-Time \)).*/\1/' \
    -e 's/^( *[0-9]+  (YES|NO )  .*)\( *-?[0-9]+, *-?[0-9]+ \).*/\1( TIME )/' \
    -e 's/^(Owner   CodeAddr  Arg       FP   Users  Name) +Calls$/\1/' \
    -e 's/^( ID     CODE          ARG           .{3}  +[0-9]+   [^ ]+) +[0-9]+$/\1/'
