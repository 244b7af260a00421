#!/usr/bin/env bash
# Runs a HAL file (or any command) in LinuxCNC's own realtime host, with our modules
# loadable by bare name, and leaves the system as it was.
#
# Usage: realhost.sh [-C DIR] MODULE_DIR FILE.hal      runs `halrun -f FILE.hal`
#        realhost.sh [-C DIR] MODULE_DIR -- COMMAND...  runs COMMAND (halrun, halcmd, ...)
#   MODULE_DIR  folder with our .so files; in a build, BUILD/realhost/modules, which the
#               ctest fixture realhost.build makes (`ctest -R realhost.build`).
#   -C DIR      folder the command runs in (default: the current one), where relative
#               file names in the HAL file, such as halsampler's output, land.
# Prints what the command prints and exits with its status. Exits 77 (ctest's skip code)
# with a message when it cannot run here: no LinuxCNC installed, or not root.
#
# How: the real host loads modules only from its own module folder, so the command runs
# in private mount, IPC and PID namespaces, with a copy of the stock modules plus ours
# bind-mounted over that folder. The IPC namespace gives it its own HAL shared memory, so
# runs in parallel do not meet; when the command ends, the PID namespace ends with it and
# takes every rtapi_app and halsampler it started along. A command that leaves an
# rtapi_app running or shared memory allocated fails all the same. As root, rtapi_app
# drops to the fallback uid RTAPI_UID and needs its socket in a folder that uid can write.
set -euo pipefail

skip() {
    echo "realhost: skipped: $*"
    exit 77
}

workdir=$PWD
if [ "${1:-}" = "-C" ]; then
    workdir=$(cd "$2" && pwd)
    shift 2
fi
[ $# -ge 2 ] || {
    echo "usage: realhost.sh [-C DIR] MODULE_DIR FILE.hal | MODULE_DIR -- COMMAND..." >&2
    exit 2
}
command -v halrun >/dev/null ||
    skip "LinuxCNC is not installed (no halrun); make test installs it, or: sudo apt-get install linuxcnc-uspace linuxcnc-uspace-dev"
[ -r /etc/linuxcnc/rtapi.conf ] || skip "LinuxCNC is installed without /etc/linuxcnc/rtapi.conf"
[ "$(id -u)" = 0 ] ||
    skip "running LinuxCNC's real host needs root (a private mount namespace); as root: sudo make test"
command -v unshare >/dev/null || skip "no unshare(1)"

ours=$(cd "$1" && pwd)
shift
if [ "$1" = "--" ]; then
    shift
    command=("$@")
else
    command=(halrun -f "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")")
fi

# The folder the real host loads modules from, as its own configuration gives it.
stock=$(sed -n 's/^RTLIB_DIR=//p' /etc/linuxcnc/rtapi.conf | tail -n 1)
[ -d "$stock" ] || skip "LinuxCNC's module folder '$stock' does not exist"
# The namespaces and the mount below, tried first: in a chroot whose root is not a mount
# point, or in a container without the right, they cannot be made, which is a reason to skip.
if ! probe=$(unshare --mount --ipc --pid --fork --mount-proc --propagation private \
                 mount --bind "$stock" "$stock" 2>&1); then
    skip "cannot make private mount, IPC and PID namespaces here (${probe//$'\n'/ });" \
        "in a chroot, make its root a mount point first (mount --bind ROOT ROOT)"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
mkdir "$scratch/modules" "$scratch/fifo"
chown 65534 "$scratch/fifo"
cp -a "$stock/." "$scratch/modules/"
for so in "$ours"/*.so; do
    name=$(basename "$so")
    if [ -e "$scratch/modules/$name" ] || [ -L "$scratch/modules/$name" ]; then
        # A copy of ours installed there (by `cmake --install` or the package) carries the
        # project's mark and gives way to the build's; any other is LinuxCNC's own.
        if ! readelf -p .vantor_hal_module "$scratch/modules/$name" 2>/dev/null |
            grep -F vantor_hal >/dev/null; then
            echo "realhost: $name would replace LinuxCNC's own module of that name" >&2
            exit 1
        fi
        rm -f "$scratch/modules/$name"   # never write through a link into the real folder
    fi
    cp "$so" "$scratch/modules/"
done

# A whole LinuxCNC (its start script) keeps a lock file and ports outside these
# namespaces, and takes a second one for a stale instance to clean up: one at a time on
# this machine, however many test runs want one.
# A caller that holds it already (so that its own time limit starts after the wait) says
# so with REALHOST_LINUXCNC_LOCKED=1.
if [ "$(basename "${command[0]}")" = linuxcnc ] && [ -z "${REALHOST_LINUXCNC_LOCKED:-}" ]; then
    source "$(dirname "${BASH_SOURCE[0]}")/linuxcnc_lock.sh"
    linuxcnc_lock realhost
fi

status=0
# shellcheck disable=SC2016
unshare --mount --ipc --pid --fork --mount-proc --propagation private \
    env REALHOST_STOCK="$stock" REALHOST_SCRATCH="$scratch" REALHOST_WORKDIR="$workdir" \
    bash -c 'mount --bind "$REALHOST_SCRATCH/modules" "$REALHOST_STOCK" || exit 1
             cd "$REALHOST_WORKDIR" || exit 1
             status=0
             RTAPI_UID=65534 RTAPI_FIFO_PATH="$REALHOST_SCRATCH/fifo/.rtapi_fifo" "$@" || status=$?
             # The namespaces end both anyway, but a run that leaves them is at fault.
             if ps -o stat= -C rtapi_app | grep -qv "^Z"; then
                 echo "realhost: rtapi_app still runs after the command" >&2
                 status=1
             fi
             if ipcs -m | grep -q "^0x"; then
                 echo "realhost: the command left shared memory behind:" >&2
                 ipcs -m >&2
                 status=1
             fi
             exit $status' \
    realhost "${command[@]}" || status=$?
exit "$status"
