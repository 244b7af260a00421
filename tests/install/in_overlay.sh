#!/usr/bin/env bash
# Runs a command as root in a throw-away copy of this system, so that it may install
# packages or files anywhere and the machine is left as it was: private mount, IPC, PID
# and network namespaces, whose root is an overlay of / with every change kept in memory
# and dropped when the command ends. /proc is the namespace's own, /dev and /sys are the
# machine's, /tmp and /dev/shm are empty and private, but for the folders the command
# works in that lie there (a build folder under /tmp): those are in the copy too, as
# copies whose changes are dropped like the rest. Other mounts under / are not in the
# copy. The network is a loopback of its own, so its X displays and ports (LinuxCNC's)
# meet none of the machine's.
#
# Usage: [IN_OVERLAY_KEEP=DIR] [IN_OVERLAY_PATHS=DIR:DIR...] in_overlay.sh COMMAND...
#   Runs COMMAND in the copy, in the same folder. DIR of IN_OVERLAY_KEEP, a folder of the
#   machine, is bound into the copy at the same path, so what the command writes there
#   stays. IN_OVERLAY_PATHS names the other folders the command reads (the source and
#   build folders) for those that lie under /tmp or /dev/shm.
# Exits with COMMAND's status; 77 (ctest's skip code) with the reason where it cannot run
# here: not root, no unshare, no overlay file system.
set -euo pipefail
skip() {
    echo "in_overlay: skipped: $*"
    exit 77
}
[ $# -ge 1 ] || { echo "usage: in_overlay.sh COMMAND..." >&2; exit 2; }
[ "$(id -u)" = 0 ] || skip "a copy of the system in a private mount namespace needs root; as root: sudo make test"
command -v unshare >/dev/null || skip "no unshare(1)"
command -v ip >/dev/null || skip "no ip(8) to bring up the copy's loopback (sudo apt-get install iproute2)"
unshare --mount --net --propagation private true 2>/dev/null ||
    skip "unshare cannot make private mount and network namespaces here"
grep -w overlay /proc/filesystems >/dev/null || modprobe overlay 2>/dev/null ||
    skip "the kernel has no overlay file system"

keep=""
if [ -n "${IN_OVERLAY_KEEP:-}" ]; then
    mkdir -p "$IN_OVERLAY_KEEP"
    keep=$(cd "$IN_OVERLAY_KEEP" && pwd)
fi
# The top folders under /tmp and /dev/shm that hold the working folder or one of
# IN_OVERLAY_PATHS: each is laid over the copy's empty /tmp or /dev/shm.
volatile=""
IFS=: read -r -a paths <<<"${IN_OVERLAY_PATHS:-}"
for path in "$PWD" "${paths[@]}"; do
    [ -n "$path" ] && [ -e "$path" ] || continue
    path=$(cd "$path" && pwd -P)
    case $path in
        /tmp/* | /dev/shm/*)
            top=$(echo "$path" | cut -d / -f 1-3)
            [ "$top" != /dev/shm ] || top=$(echo "$path" | cut -d / -f 1-4)
            case ":$volatile:" in *":$top:"*) ;; *) volatile=$volatile${volatile:+:}$top ;; esac
            ;;
    esac
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck disable=SC2016
unshare --mount --ipc --pid --net --fork --propagation private \
    env IN_OVERLAY_SCRATCH="$scratch" IN_OVERLAY_WORKDIR="$PWD" IN_OVERLAY_KEEP="$keep" \
    IN_OVERLAY_VOLATILE="$volatile" bash -c '
        set -e
        s=$IN_OVERLAY_SCRATCH
        mount -t tmpfs -o mode=755 in-overlay "$s"
        mkdir "$s/upper" "$s/work" "$s/root"
        if ! mount -t overlay in-overlay -o "lowerdir=/,upperdir=$s/upper,workdir=$s/work" \
            "$s/root" 2>"$s/error"; then
            echo "in_overlay: skipped: cannot mount an overlay of / here: $(cat "$s/error")"
            exit 77
        fi
        ip link set lo up
        r=$s/root
        mount -t proc proc "$r/proc"
        mount --rbind /dev "$r/dev"
        mount --rbind /sys "$r/sys"
        mount -t tmpfs -o mode=1777 in-overlay-shm "$r/dev/shm"
        mount -t tmpfs -o mode=1777 in-overlay-tmp "$r/tmp"
        n=0
        IFS=: read -r -a volatile <<<"$IN_OVERLAY_VOLATILE"
        for top in "${volatile[@]}"; do
            n=$((n + 1))
            mkdir -p "$s/upper-$n" "$s/work-$n" "$r$top"
            mount -t overlay in-overlay -o "lowerdir=$top,upperdir=$s/upper-$n,workdir=$s/work-$n" \
                "$r$top"
        done
        if [ -n "$IN_OVERLAY_KEEP" ]; then
            mkdir -p "$r$IN_OVERLAY_KEEP"
            mount --bind "$IN_OVERLAY_KEEP" "$r$IN_OVERLAY_KEEP"
        fi
        exec chroot "$r" /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$IN_OVERLAY_WORKDIR" "$@"' \
    in_overlay "$@"
