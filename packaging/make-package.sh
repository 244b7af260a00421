#!/usr/bin/env bash
# Builds the Debian package vantor-hal_VERSION_ARCH.deb into OUT: two Release builds of
# the project, one against the installed LinuxCNC's headers (the modules and plants for
# its realtime host) and one with our own host (halsim), put into one package by CPack
# (cmake/VantorPackage.cmake). Prints the package's path last.
# Usage: make-package.sh SOURCE_DIR OUT [JOBS]
# Exits 77 (ctest's skip code) with the reason where LinuxCNC's headers or Debian's
# packaging tools are not installed.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
out=$2
jobs=${3:-$(nproc)}
include=/usr/include/linuxcnc
skip() { echo "make-package: cannot build the package here: $*" >&2; exit 77; }
fail() { echo "make-package: $*" >&2; exit 1; }
[ -r "$include/hal.h" ] && [ -r /etc/linuxcnc/rtapi.conf ] ||
    skip "LinuxCNC's headers are not installed (make package installs it, or: sudo apt-get install linuxcnc-uspace-dev)"
command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null ||
    skip "dpkg-shlibdeps is not installed (make package installs it, or: sudo apt-get install dpkg-dev)"

mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/vantor-hal_*.deb
run() {
    local log=$1
    shift
    "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}
# Linked as Debian's hardening asks and LinuxCNC's own modules are: read-only relocations,
# every symbol bound at load time.
now="-Wl,-z,relro -Wl,-z,now"
common=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVANTOR_WERROR=ON
        -DCMAKE_EXE_LINKER_FLAGS="$now" -DCMAKE_SHARED_LINKER_FLAGS="$now"
        -DCMAKE_MODULE_LINKER_FLAGS="$now")
run "$out/linuxcnc-configure.log" cmake -S "$source_dir" -B "$out/linuxcnc" "${common[@]}" \
    -DVANTOR_LINUXCNC_INCLUDE_DIR="$include"
run "$out/linuxcnc-build.log" cmake --build "$out/linuxcnc" -j "$jobs"
# halsim's host library and its own modules in private folders (so no ldconfig run is
# needed); the documentation in the folder named after the package. halsim and its host
# with the C library's checked string and buffer functions, as Debian builds programs.
run "$out/host-configure.log" cmake -S "$source_dir" -B "$out/host" "${common[@]}" \
    -DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 \
    -DBUILD_TESTING=OFF -DVANTOR_BENCH=OFF -DCMAKE_INSTALL_LIBDIR=lib/vantor_hal/host \
    -DVANTOR_INSTALL_MODULEDIR=lib/vantor_hal/modules -DCMAKE_INSTALL_DOCDIR=share/doc/vantor-hal \
    -DVANTOR_PACKAGE_LINUXCNC_BUILD="$out/linuxcnc"
run "$out/host-build.log" cmake --build "$out/host" -j "$jobs"
run "$out/cpack.log" cmake --build "$out/host" --target package
deb=$(ls "$out"/host/package/vantor-hal_*.deb)
mv "$deb" "$out/"
echo "$out/$(basename "$deb")"
