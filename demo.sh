#!/usr/bin/env bash
# One whole visit of the door on a scratch board: a simulated RIPscrip caller that lacks some of the board's icons
# chooses Auto-Install and receives them by real Zmodem. Shows the visit's log and the files the caller received.
set -euo pipefail
cd "$(dirname "$0")"
scripts/ensure-tools.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kaven kvmaint ripcaller >/dev/null
bin="$PWD/build"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
board="$scratch/board"        # the door's directory: KAVEN.CFG, DOOR.SYS, ICONS/, then KAVEN.DAT and KAVEN.LOG
holds="$scratch/caller-holds" # the icons the caller's terminal already has
received="$scratch/caller-icons"
mkdir -p "$board" "$holds" "$received"
cp -R sample/board/. "$board/"

# The drop file the board would write for this caller (DOOR.SYS: port on line 1, name on line 10, minutes on 19).
printf '%s\r\n' COM1: 38400 8 1 38400 Y Y Y Y "Demo Caller" Springfield 555-0100 555-0100 secret 30 12 \
  12-20-26 3600 60 GR 23 Y >"$board/DOOR.SYS"

echo "==== KVMAINT brings KAVEN.DAT in line with ICONS/"
(cd "$board" && "$bin/kvmaint" | tr -d '\r\a')

echo
echo "==== kaven --check: the board is ready"
(cd "$board" && "$bin/kaven" --check KAVEN.CFG)

# The caller already has the first two icons of the board.
for icon in $(ls "$board/ICONS" | head -n 2); do cp "$board/ICONS/$icon" "$holds/"; done
echo
echo "==== The caller holds: $(ls "$holds" | tr '\n' ' ')"
echo "==== The visit (the caller answers Y, clicks Continue!, picks Auto-Install, receives by rz)"
"$bin/ripcaller" --board "$board" --hold-dir "$holds" --receive "$received" --menu I -- "$bin/kaven" KAVEN.CFG

echo
echo "==== KAVEN.LOG"
tr -d '\r' <"$board/KAVEN.LOG"
echo
echo "==== Received by the caller"
for file in "$received"/*; do
  name="$(basename "$file")"
  if cmp -s "$file" "$board/ICONS/$name"; then same="identical to the board's copy"; else same="DIFFERS from the board's copy"; fi
  printf '  %-14s %6d bytes, %s\n' "$name" "$(stat -c %s "$file")" "$same"
done
echo "==== Left in the door's directory"
ls "$board"
