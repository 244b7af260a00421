#!/usr/bin/env bash
# Runs a command as root in a throw-away copy of this system, so that it may install
# packages or files anywhere and the machine is left as it was: private mount, IPC, PID
# and network namespaces, whose root is an overlay of / with every change kept in memory
# and dropped when the command ends. /proc is the namespace's own, /dev and /sys are the
# machine's, /tmp and /dev/shm are empty and private, but for the folders of the machine
# under /tmp that the command runs in or names as arguments: those are in the copy at the
# same path, as overlays of their own (a project cloned under /tmp runs as one elsewhere,
# and what the command writes there is dropped too). Other mounts under / are not in the
# copy. The network is a loopback of its own, so its X displays and ports (LinuxCNC's)
# meet none of the machine's.
#
# Usage: [IN_OVERLAY_KEEP=DIR] in_overlay.sh COMMAND...   (runs in the copy, in the same
#   folder). DIR, a folder of the machine, is bound into the copy at the same path, so what
#   the command writes there stays.
# Exits with COMMAND's status; 77 (ctest's skip code) with the reason where it cannot run
# here: not root, no unshare, no overlay file system.
set -euo pipefail
skip() {
    echo "in_overlay: skipped: $*"
    exit 77
}
[ $# -ge 1 ] || { echo "usage: in_overlay.sh COMMAND..." >&2; exit 2; }
[ "$(id -u)" = 0 ] || skip "a copy of the system in a private mount namespace needs root"
command -v unshare >/dev/null || skip "no unshare(1)"
command -v ip >/dev/null || skip "no ip(8) to bring up the copy's loopback (apt-get install iproute2)"
unshare --mount --net --propagation private true 2>/dev/null ||
    skip "unshare cannot make private mount and network namespaces here"
grep -w overlay /proc/filesystems >/dev/null || modprobe overlay 2>/dev/null ||
    skip "the kernel has no overlay file system"

keep=""
if [ -n "${IN_OVERLAY_KEEP:-}" ]; then
    mkdir -p "$IN_OVERLAY_KEEP"
    keep=$(cd "$IN_OVERLAY_KEEP" && pwd)
fi
# The folders under /tmp the command needs: its own and those it is given, each once
# (one inside another comes with it).
tmp_folders=()
for candidate in "$PWD" "$@"; do
    if [ -d "$candidate" ]; then
        folder=$(cd "$candidate" && pwd -P)
        case $folder in /tmp/?*) tmp_folders+=("$folder") ;; esac
    fi
done
top_folders=()
for folder in "${tmp_folders[@]}"; do
    inside=false
    for other in "${tmp_folders[@]}"; do
        case $folder in "$other"/*) inside=true ;; esac
    done
    if ! $inside && ! printf '%s\n' "${top_folders[@]}" | grep -qxF -- "$folder"; then
        top_folders+=("$folder")
    fi
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck disable=SC2016
unshare --mount --ipc --pid --net --fork --propagation private \
    env IN_OVERLAY_SCRATCH="$scratch" IN_OVERLAY_WORKDIR="$PWD" IN_OVERLAY_KEEP="$keep" \
        IN_OVERLAY_TMP="$(printf '%s\n' "${top_folders[@]}")" bash -c '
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
        printf "%s\n" "$IN_OVERLAY_TMP" | while IFS= read -r folder; do
            [ -n "$folder" ] || continue
            n=$((n + 1))
            mkdir -p "$r$folder" "$s/tmp-upper-$n" "$s/tmp-work-$n"
            mount -t overlay in-overlay-tmp-$n \
                -o "lowerdir=$folder,upperdir=$s/tmp-upper-$n,workdir=$s/tmp-work-$n" "$r$folder"
        done
        if [ -n "$IN_OVERLAY_KEEP" ]; then
            mkdir -p "$r$IN_OVERLAY_KEEP"
            mount --bind "$IN_OVERLAY_KEEP" "$r$IN_OVERLAY_KEEP"
        fi
        exec chroot "$r" /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$IN_OVERLAY_WORKDIR" "$@"' \
    in_overlay "$@"
