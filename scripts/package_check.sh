#!/usr/bin/env bash
# Installs the build the way a sysop does: `cmake --install` into a scratch prefix, then the Debian package `cpack -G
# DEB` makes, checked by lintian and installed with apt-get. The installed manual page must show with `man kaven`,
# and the installed `kaven --check` must pass on a copy of the installed sample board after `kvmaint`. Run as root
# (it installs the package and what it needs from Debian); the package is removed again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

if [ "$(id -u)" -ne 0 ]; then
  echo "package_check: run as root (it installs and removes the kaven package)" >&2
  exit 1
fi
if dpkg-query -W -f '${Status}' kaven 2>/dev/null | grep -q 'ok installed'; then
  echo "package_check: a kaven package is installed already; remove it first (apt-get remove kaven)" >&2
  exit 1
fi

# cpack's dependency list needs dpkg-shlibdeps (dpkg-dev) and file; man needs man-db.
scripts/ensure-tools.sh dpkg-dev file lintian man-db

[ -f build/CPackConfig.cmake ] || cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target kaven kvmaint kaven_compressed_docs >/dev/null

scratch="$(mktemp -d)"
installed=no
cleanup() {
  if [ "$installed" = yes ]; then apt-get remove -y -qq kaven </dev/null >/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "== cmake --install build --prefix $scratch/prefix"
cmake --install build --prefix "$scratch/prefix" >/dev/null
for file in bin/kaven bin/kvmaint share/man/man1/kaven.1.gz share/man/man1/kvmaint.1.gz share/kaven/board/KAVEN.CFG \
  share/kaven/board/KAVEN.DAT share/doc/kaven/copyright; do
  [ -e "$scratch/prefix/$file" ] || { echo "package_check: $file was not installed" >&2; exit 1; }
done

echo "== cpack -G DEB"
(cd build && cpack -G DEB -B "$scratch/package" >/dev/null)
deb="$(ls "$scratch"/package/kaven_*.deb)"
dpkg-deb -f "$deb" Package Version Depends

echo "== lintian $(basename "$deb")"
lintian --fail-on error "$deb" 2> >(grep -v 'root privileges' >&2)

echo "== apt-get install ./$(basename "$deb")"
# Minimal Debian images tell dpkg to leave manual pages out; these two are what this check is about.
installed=yes
(cd "$scratch/package" && apt-get install -y -qq \
  -o Dpkg::Options::=--path-include=/usr/share/man/man1/kaven.1.gz \
  -o Dpkg::Options::=--path-include=/usr/share/man/man1/kvmaint.1.gz \
  "./$(basename "$deb")" </dev/null >/dev/null)
[ "$(command -v kaven)" = /usr/bin/kaven ] || { echo "package_check: kaven is not /usr/bin/kaven" >&2; exit 1; }

echo "== man kaven, man kvmaint"
for page in kaven kvmaint; do
  MANPAGER=cat MANWIDTH=80 man "$page" 2>/dev/null | grep -q "^NAME" ||
    { echo "package_check: man $page shows no page" >&2; exit 1; }
done
MANPAGER=cat MANWIDTH=80 man kaven 2>/dev/null | sed -n '/^NAME/,/^$/p;/^EXIT STATUS/,/^EXAMPLES/p' | sed '$d'

echo "== the installed sample board: kvmaint, then kaven --check"
board="$scratch/board"
cp -R /usr/share/kaven/board/. "$board/"
mkdir "$board/node1"
printf '%s\r\n' COM1: 38400 8 1 38400 Y Y Y Y "Package Check" Springfield >"$board/node1/DOOR.SYS"
(cd "$board" && kvmaint </dev/null >/dev/null)
(cd "$board" && kaven --check KAVEN.CFG --drop-file node1/)
echo "== package check passed"
