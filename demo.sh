#!/usr/bin/env bash
# Builds KVMAINT and runs it on a copy of the sample board, then shows its console, KAVEN.DAT and KAVEN.LOG.
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure-tools.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kvmaint >/dev/null

board="$(mktemp -d)"
trap 'rm -rf "$board"' EXIT
cp -R sample/board/. "$board/"

kvmaint="$PWD/build/kvmaint"
(cd "$board" && "$kvmaint" >console.txt)

show() {  # a file of the board, its CR LF line ends shown as plain lines
  echo "==== $1"
  tr -d '\r' <"$board/$1"
  echo
}
echo "==== KVMAINT console"
tr -d '\a' <"$board/console.txt"
echo
show KAVEN.DAT
show KAVEN.LOG
