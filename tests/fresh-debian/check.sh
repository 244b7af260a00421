#!/usr/bin/env bash
# The new user's check, repeatable: a fresh Debian 12 made with debootstrap, this project
# cloned into it (git clone --no-hardlinks) and used from the README's first line, by root
# or by an ordinary user with sudo (made as Debian's installer makes the first user, so
# with a home only that user can enter). Each step is what the README tells that user to
# type; the check fails at the first step that fails, or when the tree is not clean or
# holds a file its user does not own afterwards.
#
# Steps, timed, with the packages each installs counted:
#   1. the README's first line (make and git), then git clone;
#   2. make run (as the user: it prints the install lines, which are run as printed, then
#      make run again);
#   3. make test, the same way; for the user also sudo make test and make test again;
#   4. make package, the package installed as the README says, halsim on the installed
#      examples, and the configuration run from the tree (linuxcnc machine/sim.ini under
#      Xvfb until AXIS answers, then closed); the package's counts with and without its
#      recommended packages on an untouched copy of the fresh system (apt-get -s);
#   5. sudo cmake --install of a build for LinuxCNC;
#   6. git status clean, and every file of the tree the user's.
#
# Usage: sudo tests/fresh-debian/check.sh root|user [WORK]
#   WORK (default /var/tmp/vantor-fresh-debian) keeps the debootstrapped system in base/
#   for the next run; each run works in a copy (WORK/root.fs or WORK/user.fs), removed at
#   the end unless KEEP=1. Its log is WORK/WHO.log, its figures WORK/WHO-figures.txt.
# Environment: MIRROR (default http://deb.debian.org/debian); JOBS, given to make (default:
#   the machine's cores); REVISION, a branch of this repository (default: the current one;
#   only committed work is cloned).
# The tests run with a network namespace of their own (a loopback only), so LinuxCNC's
# ports meet no LinuxCNC of the machine's, and the copy's /tmp keeps its own lock files;
# the steps that download run with the machine's network (for root, the part of a make
# command that installs: make setup-run, setup-test or setup-package, which the command
# runs first and finds nothing to do for afterwards). sudo asks no password here (a drop-in of sudoers): the check
# cannot type one, and a user who has to type it sees the same lines.
set -euo pipefail
who=${1:-}
[ "$who" = root ] || [ "$who" = user ] || { sed -n '21,25p' "$0" >&2; exit 2; }
work=${2:-/var/tmp/vantor-fresh-debian}
mirror=${MIRROR:-http://deb.debian.org/debian}
jobs=${JOBS:-$(nproc)}
[ "$(id -u)" = 0 ] || { echo "check: needs root (debootstrap, chroot)" >&2; exit 2; }
source_repo=$(git -C "$(dirname "$0")" rev-parse --path-format=absolute --git-common-dir)
branch=${REVISION:-$(git -C "$(dirname "$0")" rev-parse --abbrev-ref HEAD)}
commit=$(git -C "$(dirname "$0")" rev-parse "$branch")

mkdir -p "$work"
work=$(cd "$work" && pwd)
log=$work/$who.log
out=$work/$who.step-output
figures=$work/$who-figures.txt
: >"$log"
: >"$figures"
say() { echo "check: $*" | tee -a "$log"; }
figure() { echo "$*" | tee -a "$figures" "$log"; }
fail() { say "FAILED: $*"; exit 1; }
# A test run that fails is noted and the check goes on, so that one run gives every figure.
failures=()
note_failure() { say "failed: $*"; failures+=("$*"); }

command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap >>"$log" 2>&1
if [ ! -d "$work/base" ]; then
    say "debootstrap bookworm from $mirror into $work/base"
    rm -rf "$work/base.tmp"
    debootstrap bookworm "$work/base.tmp" "$mirror" >>"$log" 2>&1 || fail "debootstrap (see $log)"
    mv "$work/base.tmp" "$work/base"
fi

root=$work/$who.fs
pristine=$work/$who.pristine.fs
mounted=()
cleanup() {
    local m
    for ((m = ${#mounted[@]} - 1; m >= 0; m--)); do umount -R -l "${mounted[m]}" 2>/dev/null || true; done
    [ "${KEEP:-}" != 1 ] || return 0
    # Removed only once nothing of the machine (its /dev, /sys, the sources) is mounted there.
    remove_copy "$root" || true
    remove_copy "$pristine" || true
}
# Nothing is removed where something is still mounted.
remove_copy() {
    if grep -E " $1[/ ]" /proc/mounts >/dev/null; then
        echo "check: mounts are left under $1: not removed" >&2
        return 1
    fi
    rm -rf --one-file-system "$1"
}
trap cleanup EXIT

# A copy of the fresh system, its root a mount point (the real-host tests' namespaces
# need one), with the kernel's file systems, a /run and /dev/shm of its own, the source
# repository read-only at /mnt/source, and no service started by a package's install.
prepare_root() {
    local r=$1
    remove_copy "$r" || fail "a copy with mounts left in $r"
    cp -a "$work/base" "$r"
    cp /etc/resolv.conf "$r/etc/resolv.conf"
    printf '#!/bin/sh\nexit 101\n' >"$r/usr/sbin/policy-rc.d"
    chmod 755 "$r/usr/sbin/policy-rc.d"
    mount --bind "$r" "$r"
    mounted+=("$r")
    mount -t proc proc "$r/proc"
    mount --rbind /sys "$r/sys"
    mount --make-rslave "$r/sys"
    mount --rbind /dev "$r/dev"
    mount --make-rslave "$r/dev"
    mount -t tmpfs -o mode=1777 fresh-shm "$r/dev/shm"
    mount -t tmpfs -o mode=755 fresh-run "$r/run"
    mkdir -p "$r/mnt/source"
    mount --bind "$source_repo" "$r/mnt/source"
    mount -o remount,bind,ro "$r/mnt/source"
}

# Runs a line in the copy, as its user types it, in a login shell: with the machine's
# network (online) or with a loopback of its own (offline).
user_name=$who
[ "$who" = root ] || user_name=vantoruser
run_line() {
    local net=$1 line=$2
    local shell=(chroot "$root" /usr/sbin/runuser -l "$user_name" -c "$line")
    echo "\$ $line" >>"$log"
    if [ "$net" = offline ]; then
        unshare --net sh -c 'ip link set lo up && exec "$@"' sh "${shell[@]}" </dev/null
    else
        "${shell[@]}" </dev/null
    fi
}
packages() { chroot "$root" dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed'; }
# A step: the line run and timed, the packages it installed counted, its output in the log.
step() {
    local net=$1 line=$2 before start status=0
    before=$(packages)
    start=$(date +%s)
    run_line "$net" "$line" >"$out" 2>&1 || status=$?
    cat "$out" >>"$log"
    figure "$(printf '%-58s %4d s  %s, %d packages installed' "\$ $line" \
        $(($(date +%s) - start)) "$([ $status = 0 ] && echo ok || echo "exit $status")" \
        $(($(packages) - before)))"
    return $status
}
# A make command as a user with too few packages meets: it prints the lines that install
# them and stops; those lines are run as printed (they must name sudo), then the command again.
# Root's make installs the packages itself, first of all (make run does make setup-run,
# make test setup-test, ...): that part runs with the network, the rest without.
make_step() {
    local net=$1 line=$2
    if [ "$who" = root ]; then
        step online "${line/make /make setup-}" || fail "${line/make /make setup-}"
    elif step online "$line"; then
        return 0
    else
        grep -q '^setup: these packages are missing' "$out" ||
            fail "$line failed without naming packages to install"
        grep '^sudo ' "$out" >"$work/$who.lines" || fail "no sudo line printed by $line"
        while read -r printed; do step online "$printed" || fail "$printed"; done <"$work/$who.lines"
    fi
    if [[ $line == *"make test"* ]]; then
        step "$net" "$line" || note_failure "$line"
    else
        step "$net" "$line" || fail "$line"
    fi
}
# ctest's closing lines of the last step.
test_summary() {
    grep -E 'tests passed|^ctest: |Total Test time|^[[:space:]]+[0-9]+ - .*\(Failed\)' "$out" |
        sed 's/^/    /' | tee -a "$figures" "$log"
}

prepare_root "$root"
say "fresh Debian $(cat "$root/etc/debian_version") ($(packages) packages), $who, $branch at ${commit:0:12}"
sudo=""
home=/root
if [ "$who" = user ]; then
    chroot "$root" sh -c "apt-get install -y -qq sudo && adduser --disabled-password \
        --comment '' $user_name && adduser $user_name sudo" >>"$log" 2>&1 ||
        fail "making the user"
    echo "$user_name ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/fresh-debian-check"
    chmod 440 "$root/etc/sudoers.d/fresh-debian-check"
    sudo="sudo "
    home=/home/$user_name
fi
figure "$who's home $home: mode $(stat -c %a "$root$home")"

step online "${sudo}apt-get update" >/dev/null || fail "apt-get update"
step online "${sudo}apt-get install -y make git" || fail "installing make and git"
# The repository as a server would give it: a bare copy of its own in the fresh system, the
# user's (git refuses to read a repository another user owns).
chroot "$root" git clone -q --bare --no-hardlinks /mnt/source /srv/vantor.git >>"$log" 2>&1 ||
    fail "copying the repository"
chroot "$root" chown -R "$user_name:" /srv/vantor.git
step online "git clone -q --no-hardlinks --branch $branch /srv/vantor.git vantor" || fail "git clone"
[ "$(run_line offline "git -C vantor rev-parse HEAD")" = "$commit" ] || fail "the clone is not at $commit"

make_step offline "cd vantor && JOBS=$jobs make run"
[ -s "$root$home/vantor/out/gear-change.svg" ] || fail "make run wrote no out/gear-change.svg"
make_step offline "cd vantor && JOBS=$jobs make test"
test_summary
if [ "$who" = user ]; then
    step offline "cd vantor && JOBS=$jobs sudo make test" || note_failure "sudo make test"
    test_summary
    step offline "cd vantor && JOBS=$jobs make test" || note_failure "make test after sudo make test"
    test_summary
fi

make_step offline "cd vantor && JOBS=$jobs make package"
deb=$(cd "$root$home/vantor/build-package" && ls vantor-hal_*.deb)
# What the package brings to a fresh machine, counted on an untouched copy of it.
pristine=$pristine
prepare_root "$pristine"
cp "$root$home/vantor/build-package/$deb" "$pristine/tmp/"
chroot "$pristine" apt-get update -qq >>"$log" 2>&1 || fail "apt-get update in the untouched copy"
for options in "" "--no-install-recommends "; do
    count=$(chroot "$pristine" apt-get install -s $options"/tmp/$deb" | grep -c '^Inst ')
    kernels=$(chroot "$pristine" apt-get install -s $options"/tmp/$deb" | grep -c '^Inst linux-image' || true)
    figure "$(printf '%-58s %4d packages, %d kernel images' \
        "\$ ${sudo}apt-get install ${options}./$deb" "$count" "$kernels")"
done

step offline "cd vantor/build-package && ${sudo}apt-get install -y --no-install-recommends ./$deb" ||
    fail "installing the package"
step offline "cd /usr/share/vantor_hal/examples && halsim -o ~/halsim-out machine-sim.hal" ||
    fail "halsim on the installed examples"
# The configuration from the tree, as the README runs it, with AXIS on an X server of its own.
cat >"$root/tmp/run-config.sh" <<'EOF'
linuxcnc machine/sim.ini >/tmp/run-config.log 2>&1 &
for i in $(seq 120); do axis-remote --ping 2>/dev/null && break; sleep 1; done
axis-remote --ping || { echo "AXIS did not come up"; kill $!; tail -n 30 /tmp/run-config.log; exit 1; }
sleep 2
axis-remote --quit
wait $! || true
echo "AXIS answered after about $i s and quit"
EOF
# LinuxCNC's realtime host refuses root unless told which user to drop to.
as_root_env=""
if [ "$who" = root ]; then
    mkdir -p "$root/tmp/rtapi-fifo"
    chown 65534 "$root/tmp/rtapi-fifo"
    as_root_env="RTAPI_UID=65534 RTAPI_FIFO_PATH=/tmp/rtapi-fifo/.rtapi_fifo "
fi
step offline "cd vantor && ${as_root_env}xvfb-run -a bash /tmp/run-config.sh" ||
    fail "running machine/sim.ini"
# What LinuxCNC wrote there, which git must not show below.
written=$(cd "$root$home/vantor/machine" && ls sim.var* 2>/dev/null | tr '\n' ' ')
[ -n "$written" ] || fail "LinuxCNC wrote no sim.var in machine/"
figure "LinuxCNC wrote in machine/: $written"

step offline "cd vantor && cmake -S . -B build-machine -DVANTOR_LINUXCNC_INCLUDE_DIR=/usr/include/linuxcnc >/dev/null && cmake --build build-machine -j $jobs >/dev/null" ||
    fail "the build for LinuxCNC"
step offline "cd vantor && ${sudo}cmake --install build-machine" || fail "cmake --install"

run_line offline "cd vantor && git status --porcelain" >"$work/$who.status"
if [ -s "$work/$who.status" ]; then
    cat "$work/$who.status" | tee -a "$log"
    fail "git status is not clean"
fi
figure "git status --porcelain: empty"
if [ "$who" = user ]; then
    chroot "$root" find "$home/vantor" ! -user "$user_name" >"$work/$who.foreign"
    if [ -s "$work/$who.foreign" ]; then
        head "$work/$who.foreign" | tee -a "$log"
        fail "$(wc -l <"$work/$who.foreign") files in the tree are not the user's"
    fi
    figure "files in the tree not the user's: none"
fi
[ ${#failures[@]} = 0 ] || fail "${failures[*]}"
say "passed"
