# Sourced by the scripts that start a whole LinuxCNC: its start script keeps a lock file
# and ports outside any namespace of ours, so one runs at a time on this machine, however
# many test runs (and users) want one.
#
# linuxcnc_lock WHO: waits for the machine-wide lock and holds it on file descriptor 9
# until the caller exits. The file is made writable for everyone by whoever comes first,
# and opened for reading only afterwards (flock needs no more): a file another user made
# in /tmp can then neither be refused by its mode nor by the kernel's protection of other
# users' files in sticky folders (fs.protected_regular), which holds for root too.
linuxcnc_lock_file=/tmp/vantor-realhost-linuxcnc.lock
linuxcnc_lock() {
    command -v flock >/dev/null || return 0
    [ -e "$linuxcnc_lock_file" ] || (umask 0 && : >>"$linuxcnc_lock_file") 2>/dev/null || true
    if ! exec 9<"$linuxcnc_lock_file"; then
        echo "$1: cannot open the lock $linuxcnc_lock_file (ls -l $linuxcnc_lock_file;" \
            "remove it when no LinuxCNC runs)" >&2
        return 1
    fi
    if ! flock -n 9; then
        echo "$1: waiting for another LinuxCNC run on this machine to end" >&2
        flock 9
    fi
}
