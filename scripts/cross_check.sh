#!/usr/bin/env bash
# scripts/cross_check.sh ARCH, ARCH arm64 or armhf: KAVEN for a Raspberry Pi, built, tested and packaged on this
# machine. Installs Debian's cross compiler, qemu-user-static and the libraries of ARCH (multiarch); builds with
# cmake/toolchain-ARCH.cmake into build-ARCH; runs every test under the emulator (the end-to-end tests start the
# door's programs through it, while rz and zip stay this machine's own); makes the .deb for ARCH, checks it with
# lintian, and runs the packaged kvmaint and `kaven --check` on a copy of the packaged sample board, extracted from
# the package and run through the emulator. Run as root (it installs what it needs from Debian).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

arch="${1:-}"
case "$arch" in
  arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64-static ;;
  armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm-static ;;
  *)
    echo "usage: scripts/cross_check.sh arm64|armhf" >&2
    exit 2
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "cross_check: run as root (it installs the cross compiler and $arch's libraries)" >&2
  exit 1
fi
started=$SECONDS

# The libraries of ARCH itself (libc6 and the rest) are what dpkg-shlibdeps reads the package's dependencies from, and
# what the emulated programs run with.
scripts/ensure-tools.sh --arch "$arch" cmake make lrzsz zip unzip dpkg-dev file lintian qemu-user-static \
  "g++-$triplet" "libgtest-dev:$arch" "libgmock-dev:$arch" "libc6:$arch" "libstdc++6:$arch" "libgcc-s1:$arch"
emulator=(/usr/bin/"$qemu")  # ARCH's own C library is installed: qemu needs no root of its own

build="build-$arch"
echo "== build for $arch into $build"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$arch.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
file -b "$build/kaven" | grep -q "ARM" || { echo "cross_check: $build/kaven is not an ARM program" >&2; exit 1; }

echo "== every test under $qemu"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
echo "== cpack -G DEB"
(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb="$(ls "$scratch"/package/kaven_*.deb)"
dpkg-deb -f "$deb" Package Version Architecture Depends
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || { echo "cross_check: the package is not for $arch" >&2; exit 1; }
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || { echo "cross_check: the package names no libc6" >&2; exit 1; }

echo "== lintian $(basename "$deb")"
lintian --fail-on error "$deb" 2> >(grep -v 'root privileges' >&2)

echo "== the packaged sample board: kvmaint, then kaven --check, through $qemu"
dpkg-deb -x "$deb" "$scratch/root"
board="$scratch/board"
cp -R "$scratch/root/usr/share/kaven/board/." "$board/"
mkdir "$board/node1"
printf '%s\r\n' COM1: 38400 8 1 38400 Y Y Y Y "Cross Check" Springfield >"$board/node1/DOOR.SYS"
(cd "$board" && "${emulator[@]}" "$scratch/root/usr/bin/kvmaint" </dev/null >/dev/null)
(cd "$board" && "${emulator[@]}" "$scratch/root/usr/bin/kaven" --check KAVEN.CFG --drop-file node1/)
echo "== cross check for $arch passed in $((SECONDS - started)) s"
