#!/usr/bin/env bash
# Installs the Debian package as doc/install.md says (apt install --no-install-recommends
# ./vantor-hal_*.deb) in a throw-away copy of this system (in_overlay.sh), and uses it
# there as a machine builder would:
#   - the manual pages by name, halsim from PATH on the installed examples, LinuxCNC's
#     halrun loading the installed modules and plants by bare name;
#   - LinuxCNC's configuration picker (its own pickconfig.tcl, as an ordinary user under
#     Xvfb) offers the configuration, copies it to ~/linuxcnc/configs, and LinuxCNC runs
#     that copy with the installed modules through the machine test's routine scenario;
#   - with the package installed, the name check and a part of the real-host suite of
#     BUILD still pass, on the build's modules.
# The picker's window with the configuration chosen is kept as DEB_DIR/install-test/picker.png
# (where ImageMagick's import is installed), with the logs of each step.
# Usage: check_package_install.sh SOURCE_DIR BUILD_DIR DEB_DIR
# Skipped (77) with the reason where the package was not built or the copy of the system
# cannot be made (not root, no overlay file system).
set -euo pipefail
# grep reads the whole of its input here (no -q): a writer stopped early by a grep that
# is done would fail its pipeline under pipefail.
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
deb_dir=$3
fail() { echo "check_package_install: $*" >&2; exit 1; }
step() { echo "check_package_install: $*"; }

if [ "${4:-}" != --inside ]; then
    debs=("$deb_dir"/vantor-hal_*.deb)
    [ -e "${debs[0]}" ] || {
        echo "check_package_install: skipped: no package in $deb_dir (the test 'package' builds it, where lintian is installed: make test installs it)"
        exit 77
    }
    [ -e "$build/realhost/modules/vantor_gearbox.so" ] || {
        echo "check_package_install: skipped: no real-host build (the test realhost.build makes it where LinuxCNC is installed: make test installs it)"
        exit 77
    }
    # Said before the lock is taken: a user's run does not wait for a root run's LinuxCNC
    # only to skip.
    [ "$(id -u)" = 0 ] || {
        echo "check_package_install: skipped: installing the package in a copy of the system" \
            "needs root; as root: sudo make test"
        exit 77
    }
    # One whole LinuxCNC at a time on this machine, as realhost.sh keeps it.
    source "$here/../realhost/linuxcnc_lock.sh"
    linuxcnc_lock check_package_install
    rm -rf "$deb_dir/install-test"
    export IN_OVERLAY_KEEP=$deb_dir/install-test IN_OVERLAY_PATHS="$source_dir:$build:$deb_dir"
    exec bash "$here/in_overlay.sh" bash "$0" "$source_dir" "$build" "$(cd "$deb_dir" && pwd)" --inside
fi

# From here on in the copy of the system.
deb=$(ls "$deb_dir"/vantor-hal_*.deb)
rtlibdir=$(sed -n 's/^RTLIB_DIR=//p' /etc/linuxcnc/rtapi.conf | tail -n 1)
work=$(mktemp -d)
chmod 755 "$work"
kept=$deb_dir/install-test
trap 'cp "$work"/*.log "$kept/" 2>/dev/null || true' EXIT
export DEBIAN_FRONTEND=noninteractive

start=$(date +%s%N)
apt-get install -y --no-install-recommends "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
step "installed $(basename "$deb") in $((($(date +%s%N) - start) / 1000000)) ms"
dpkg-query -W -f='${Status}' vantor-hal | grep -F 'install ok installed' >/dev/null ||
    fail "dpkg does not list vantor-hal as installed"

for page in 9/vantor_gearbox 9/lubrication_ostrel 9/vantor_interlock 9/plant_gearbox 9/plant_spindle 9/plant_lube \
    1/halsim; do
    MANWIDTH=80 man "${page%/*}" "${page#*/}" 2>&1 | grep '^NAME' >/dev/null ||
        fail "man ${page%/*} ${page#*/} shows no page"
done

[ "$(command -v halsim)" = /usr/bin/halsim ] || fail "halsim is not /usr/bin/halsim"
for example in gear-change.hal machine-sim.hal; do
    (cd /usr/share/vantor_hal/examples && halsim -o "$work/out" "$example" >"$work/halsim.log" 2>&1) ||
        { cat "$work/halsim.log" >&2; fail "the installed halsim fails on the installed $example"; }
done
step "man pages by name; halsim runs the installed gear-change.hal and machine-sim.hal"

# LinuxCNC's own host loads the installed modules by bare name from its module folder.
mkdir "$work/fifo"
chown 65534 "$work/fifo"
cat >"$work/load.hal" <<'EOF'
loadrt vantor_gearbox
loadrt lubrication_ostrel
loadrt vantor_interlock
loadrt plant_gearbox
loadrt plant_spindle
loadrt plant_lube
show comp
EOF
RTAPI_UID=65534 RTAPI_FIFO_PATH="$work/fifo/.rtapi_fifo" halrun -f "$work/load.hal" >"$work/halrun.log" 2>&1 ||
    { cat "$work/halrun.log" >&2; fail "halrun cannot load the installed modules"; }
for component in vantor_gearbox lubrication_ostrel vantor_interlock plant_gearbox plant_spindle plant_lube; do
    grep -w "$component" "$work/halrun.log" >/dev/null ||
        { cat "$work/halrun.log" >&2; fail "halrun shows no component $component"; }
done
step "halrun loads the six installed modules from $rtlibdir"

# The picker, as an ordinary user with an empty home: it offers the configuration and
# copies it to ~/linuxcnc/configs.
picker_dir=$(echo 'source /usr/lib/tcltk/linuxcnc/linuxcnc.tcl; puts $linuxcnc::LINUXCNC_AUX_EXAMPLES' | tclsh8.6)
home=$work/home
mkdir "$home"
chown 65534:65534 "$home"
# The user reaches nothing of the source or build folders, which may sit in a home only
# its owner can enter (Debian's are 0700): the picker's driver and its screenshot go
# through the work folder.
cp "$here/pick_config.tcl" "$work/"
screenshot=""
if command -v import >/dev/null; then
    mkdir "$work/shot"
    chown 65534:65534 "$work/shot"
    screenshot=$work/shot/picker.png
fi
chosen=$(cd "$home" && setpriv --reuid 65534 --regid 65534 --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$home" HALLIB_DIR=/usr/share/linuxcnc/hallib \
    xvfb-run -a -s "-screen 0 1024x768x24" wish8.6 "$work/pick_config.tcl" \
    /usr/lib/tcltk/linuxcnc/bin/pickconfig.tcl "$picker_dir/vantor/sim.ini" $screenshot \
    2>"$work/picker.log") || { cat "$work/picker.log" >&2; fail "the picker failed"; }
[ -z "$screenshot" ] || cp "$screenshot" "$kept/"
cat "$work/picker.log"
copy=$home/linuxcnc/configs/vantor
[ "$chosen" = "$copy/sim.ini" ] || fail "the picker chose '$chosen', not $copy/sim.ini"
diff -r -x hallib -x '*.ini' /usr/share/vantor_hal/machine "$copy" >&2 ||
    fail "the picker's copy differs from the installed configuration"
for ini in /usr/share/vantor_hal/machine/*.ini; do
    diff "$ini" "$copy/$(basename "$ini")" | grep '^[<>]' | grep -v PROGRAM_PREFIX >&2 &&
        fail "the picker changed more than PROGRAM_PREFIX in $(basename "$ini")"
done
step "the picker offers $picker_dir/vantor/sim.ini and copies the configuration to ~/linuxcnc/configs/vantor"

# LinuxCNC runs the copy with the installed modules (handed to the real-host runner as its
# module folder, so they replace the installed ones by themselves).
mkdir "$work/installed"
for module in vantor_gearbox lubrication_ostrel vantor_interlock plant_gearbox plant_spindle plant_lube; do
    cp "$rtlibdir/$module.so" "$work/installed/"
done
start=$(date +%s)
PYTHONDONTWRITEBYTECODE=1 python3 "$source_dir/tests/machine/gcode_test.py" --config "$copy" \
    --realhost "$source_dir/tests/realhost/realhost.sh" --modules "$work/installed" \
    --scenarios 0 >"$work/machine.log" 2>&1 || { cat "$work/machine.log" >&2; fail "the machine test fails"; }
step "LinuxCNC ran the picker's copy of sim.ini through the routine scenario in $(($(date +%s) - start)) s"

# With the package installed, the tests recognise its modules as ours and run the build's.
ctest --test-dir "$build" -FA '.*' --output-on-failure \
    -R '^(module_names_unique_in_linuxcnc|realhost\.(pins|show|sets-then-net|gear-change|stock\.and2))$' \
    >"$work/ctest.log" 2>&1 || { cat "$work/ctest.log" >&2; fail "the real-host tests fail with the package installed"; }
grep -E 'tests passed|Total Test time' "$work/ctest.log"
grep -F 'tests passed, 0 tests failed out of 6' "$work/ctest.log" >/dev/null || fail "not all six real-host tests ran"
step "done"
