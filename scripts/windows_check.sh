#!/usr/bin/env bash
# scripts/windows_check.sh [PART...]: KAVEN for 64-bit Windows, built, tested and packaged on this machine. Installs
# Debian's MinGW-w64 and wine; builds with cmake/toolchain-windows.cmake into build-windows; checks that kaven.exe and
# kvmaint.exe need no DLL beyond Windows' own; runs every test under wine; runs whole visits of kaven.exe under wine
# against the simulated caller (native build/ripcaller) on loopback: over the DOOR32 socket a Windows board hands
# over (tests/windows/door32_board.exe) and over --line connect:, both delivery roads, two doors at once, and a door
# killed mid-visit whose leftovers the next visit reclaims; then builds the release zip and runs its kvmaint.exe and
# `kaven.exe --check` on its sample board under wine. Run as root (it installs what it needs from Debian). PARTs
# (the function names below: build, tests, visits, release ...) run only those parts; none runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
started=$SECONDS

build="build-windows"
native="build"
wine=(/usr/lib/wine/wine64)
repo="$PWD"
version="$(sed -n 's/^project(kaven VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
release_zip="$build/kaven-$version-windows-x64.zip"
scratch=""

fail() {
  echo "windows_check: $*" >&2
  exit 1
}

cleanup() {
  # The prefix's wineserver outlives the programs for a few seconds; it and anything left under it go now.
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then /usr/lib/wine/wineserver -k 2>/dev/null || true; fi
  if [ -n "$scratch" ]; then rm -rf "$scratch"; fi
}

tools() {
  # googletest: the source the Windows build compiles GoogleTest from; procps: pgrep, for the killed visit.
  scripts/ensure-tools.sh
  scripts/ensure-tools.sh cmake make lrzsz zip unzip procps g++-mingw-w64-x86-64-posix wine64 wine googletest
}

# A prefix of this build's own, made once (creating it takes a while; later starts take under a second). No display:
# nothing may wait for a window, and mscoree/mshtml stay off so that wine offers no Mono or Gecko download.
prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== a wine prefix in $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    local at=$SECONDS
    "${wine[@]}" wineboot -i </dev/null >/dev/null 2>&1 || fail "wineboot -i failed in $WINEPREFIX"
    /usr/lib/wine/wineserver -w
    echo "   made in $((SECONDS - at)) s"
  fi
}

build() {
  echo "== build for Windows into $build"
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-windows.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
  [ -f "$build/tests/windows/door32_board.exe" ] || fail "no $build/tests/windows/door32_board.exe: the root" \
    "CMakeLists.txt must add tests/windows for WIN32"
  x86_64-w64-mingw32-objdump -f "$build/kaven.exe" | grep -q 'pei-x86-64' || fail "$build/kaven.exe is no 64-bit Windows program"
}

# Windows' own DLLs carry no "lib" prefix; MinGW's runtime ones do (libstdc++-6, libgcc_s_seh-1, libwinpthread-1).
dlls() {
  local exe dll
  for exe in kaven.exe kvmaint.exe; do
    dll="$(x86_64-w64-mingw32-objdump -p "$build/$exe" | sed -n 's/^.*DLL Name: //p' | sort -u)"
    echo "== $exe needs: $(tr '\n' ' ' <<<"$dll")"
    if grep -i '^lib' <<<"$dll"; then fail "$exe needs a DLL that Windows does not have (above): link it statically"; fi
  done
}

tests() {
  echo "== every test under wine"
  # The prefix's session (its wineserver and services) comes up before ctest starts many programs at once: started by
  # them, it now and then left the first of them unable to exit until their time-out (seen: 3 of 221 after 300 s,
  # each test itself passed), so it is started here and kept for the whole run.
  /usr/lib/wine/wineserver -p
  "${wine[@]}" wineboot </dev/null >/dev/null 2>&1 || fail "wineboot failed in $WINEPREFIX"
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300
}

caller() {
  cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$native" -j "$(nproc)" --target ripcaller >/dev/null
}

# The archiver for the door under wine: a Linux program that wine starts reports exit status 0 whatever it did, so
# the door runs Windows programs only, and Info-ZIP's zip.exe is not to be had from Debian. store_zip.exe takes zip's
# line and stores the files under their bare names; as zip.exe on wine's PATH it serves the sample board's
# "zip -j -q" unchanged, found as a sysop's zip.exe is.
wine_zip() {
  if [ ! -f "$scratch/winebin/zip.exe" ]; then
    mkdir -p "$scratch/winebin"
    cp "$build/tests/windows/store_zip.exe" "$scratch/winebin/zip.exe"
  fi
  export WINEPATH="Z:${scratch//\//\\}\\winebin"
}

# A copy of the sample board at $1 with KAVEN.DAT made by kvmaint.exe, node1/ for the DOOR32 board and node2/ with a
# DOOR.SYS (demo.sh's) for the doors that connect.
board() {
  wine_zip
  mkdir -p "$1/node1" "$1/node2"
  cp -R sample/board/. "$1/"
  printf '%s\r\n' COM1: 38400 8 1 38400 Y Y Y Y "Demo Caller" Springfield 555-0100 555-0100 secret 30 12 \
    12-20-26 3600 60 GR 23 Y >"$1/node2/DOOR.SYS"
  (cd "$1" && "${wine[@]}" "$repo/$build/kvmaint.exe" </dev/null >/dev/null) || fail "kvmaint.exe failed on $1"
}

# One visit by ripcaller: $1 the board, $2 where its terminal files what it receives, $3 the menu key (I for
# Auto-Install, D for the archive), $4 the line, then ripcaller's own options. The lines: door32 (a board that starts
# the door with its handles inherited), door32-alone (one that hands it the socket's handle alone, no standard
# handles, as a board without a console may) and connect.
visit() {
  local board="$1" receive="$2" key="$3" line="$4"
  shift 4
  mkdir -p "$receive"
  local door=("$repo/$build/kaven.exe" KAVEN.CFG)
  case "$line" in
    door32 | door32-alone)
      local alone=()
      [ "$line" = door32 ] || alone=(--handle-only)
      "$repo/$native/ripcaller" --board "$board" --receive "$receive" --menu "$key" --dial "$@" -- "${wine[@]}" \
        "$repo/$build/tests/windows/door32_board.exe" --port '{port}' --node-dir node1 "${alone[@]}" -- \
        "${door[@]}" --drop-file "${door32_drop:-node1/DOOR32.SYS}"
      ;;
    connect)
      "$repo/$native/ripcaller" --board "$board" --receive "$receive" --menu "$key" --listen "$@" -- "${wine[@]}" \
        "${door[@]}" --drop-file node2/DOOR.SYS --line 'connect:127.0.0.1:{port}'
      ;;
  esac
}

# Every icon of the board reached the caller byte for byte: filed one by one ($3 I), or in the archive ($3 D),
# whose entries carry no folder names.
received() {
  local receive="$1" board="$2" key="$3" icon files=()
  if [ "$key" = D ]; then
    local archive="$receive/ICONS.ZIP"
    [ -f "$archive" ] || fail "no archive reached the caller in $receive"
    if unzip -Z1 "$archive" | grep /; then fail "$archive holds folder names (above)"; fi
    mkdir "$receive/unzipped"
    unzip -q "$archive" -d "$receive/unzipped"
    receive="$receive/unzipped"
  fi
  for icon in "$board"/ICONS/*.ICN; do
    cmp "$icon" "$receive/$(basename "$icon")" || fail "$(basename "$icon") did not reach the caller as it is"
    files+=("$(basename "$icon")")
  done
  [ "$(ls "$receive" | wc -l)" -eq "${#files[@]}" ] || fail "$receive holds more than the board's icons"
}

# Nothing of any visit is left in the door's directory: no work folders, locks or temporary files.
clean() {
  local left
  left="$(cd "$1" && ls -d WORK_* SEND_* .*.tmp 2>/dev/null | tr '\n' ' ' || true)"
  [ -z "$left" ] || fail "left in $1: $left"
}

# Whole visits on both lines, each on both roads.
visits() {
  local b="$scratch/visits" line key
  board "$b"
  for line in door32 connect; do
    for key in I D; do
      echo "== a visit of kaven.exe on the $line line, menu key $key"
      visit "$b" "$scratch/visits-$line-$key" "$key" "$line"
      received "$scratch/visits-$line-$key" "$b" "$key"
      clean "$b"
    done
  done
}

# The board in Windows' own words: under wine's C: drive, KAVEN.CFG's icon directory as ICONS\, the drop file named
# as Synchronet's %f names it (C:\...\node1\DOOR32.SYS), and as its folder through wine's Z: drive with a closing
# backslash; kaven.exe --check agrees on each. Then a DOOR32.SYS whose handle is no socket: the door stops at once,
# exit status 1, with the handle and Windows' word for it in DFRAME.ERR, and no visit.
windows_paths() {
  local b="$WINEPREFIX/drive_c/kaven-paths" c_board='C:\kaven-paths' z_board check status=0
  z_board="Z:${b//\//\\}"
  rm -rf "$b"
  board "$b"
  sed -i 's|^ICONS/\r$|ICONS\\\r|' "$b/KAVEN.CFG"
  grep -q '^ICONS\\'$'\r''$' "$b/KAVEN.CFG" || fail "KAVEN.CFG's line 5 was not made ICONS\\"
  (cd "$b" && "${wine[@]}" "$repo/$build/kvmaint.exe" </dev/null >/dev/null) || fail "kvmaint.exe failed with ICONS\\"
  local door32_drop
  for door32_drop in "$c_board\\node1\\DOOR32.SYS" "$z_board\\node1\\"; do
    echo "== a visit of kaven.exe with KAVEN.CFG's ICONS\\ and --drop-file $door32_drop"
    rm -rf "$scratch/paths"
    visit "$b" "$scratch/paths" I door32
    received "$scratch/paths" "$b" I
    clean "$b"
    check="$(cd "$b" && "${wine[@]}" "$repo/$build/kaven.exe" --check KAVEN.CFG --drop-file "$door32_drop")" ||
      fail "kaven.exe --check KAVEN.CFG --drop-file $door32_drop: $check"
    grep -q '^ok: drop file .* names the caller "Dial Caller"' <<<"$check" || fail "--check read no caller: $check"
  done
  echo "== kaven.exe started with a DOOR32.SYS whose handle is no socket"
  mkdir -p "$b/node3"
  printf '%s\r\n' 2 9999 38400 "Door32 Test Board" 1 "No Socket" Nosock 10 60 1 3 >"$b/node3/DOOR32.SYS"
  : >"$b/DFRAME.ERR"
  (cd "$b" && timeout 20 "${wine[@]}" "$repo/$build/kaven.exe" KAVEN.CFG --drop-file "$c_board\\node3\\DOOR32.SYS" \
    </dev/null >/dev/null 2>&1) || status=$?
  [ "$status" -eq 1 ] || fail "a DOOR32.SYS handle that is no socket ended with status $status, not 1"
  tr -d '\r' <"$b/DFRAME.ERR"
  grep -q 'DOOR32.SYS: comm type 2 with handle 9999: .*; no line to the caller' "$b/DFRAME.ERR" ||
    fail "DFRAME.ERR does not name the handle that is no socket"
  if grep -q 'No Socket entered KAVEN' "$b/KAVEN.LOG"; then fail "a visit began on a console nobody watches"; fi
}

# Two doors at once on one door directory, on two nodes; the one on the DOOR32 socket has no standard handles.
two_at_once() {
  local b="$scratch/two" first second
  board "$b"
  echo "== two kaven.exe at once on one door directory"
  visit "$b" "$scratch/two-1" I door32-alone >"$scratch/two-1.out" 2>&1 &
  first=$!
  visit "$b" "$scratch/two-2" D connect >"$scratch/two-2.out" 2>&1 &
  second=$!
  wait "$first" || { cat "$scratch/two-1.out"; fail "the DOOR32 visit of the two failed"; }
  wait "$second" || { cat "$scratch/two-2.out"; fail "the connecting visit of the two failed"; }
  cat "$scratch/two-1.out" "$scratch/two-2.out"
  received "$scratch/two-1" "$b" I
  received "$scratch/two-2" "$b" D
  clean "$b"
}

# A door killed while it waits for the terminal's Zmodem receiver (one that never answers), holding its work folders;
# beside them the temporary file a writer killed mid-rewrite leaves. The next visit is served and leaves nothing of
# either.
killed() {
  local b="$scratch/killed" started_rz="$scratch/killed-rz-started" caller ripcaller door check status=0
  board "$b"
  printf '#!/bin/bash\n: >"%s"\nexec cat >/dev/null\n' "$started_rz" >"$scratch/silent-rz"
  chmod +x "$scratch/silent-rz"
  echo "== a kaven.exe killed mid-visit"
  visit "$b" "$scratch/killed-1" I connect --rz "$scratch/silent-rz" >"$scratch/killed-1.out" 2>&1 &
  caller=$!
  for _ in $(seq 300); do
    [ -e "$started_rz" ] && break
    sleep 0.1
  done
  [ -e "$started_rz" ] || { cat "$scratch/killed-1.out"; fail "the visit to be killed never reached its transfer"; }
  # The background visit is a subshell of this script, ripcaller its child (or the subshell itself), the door its.
  ripcaller="$(pgrep -P "$caller" -x ripcaller || echo "$caller")"
  door="$(pgrep -P "$ripcaller" -f 'kaven\.exe')" || fail "no kaven.exe under ripcaller $ripcaller"
  kill -KILL "$door"
  wait "$caller" || status=$?
  [ "$status" -ne 0 ] || fail "the killed visit ended as if it had not been killed"
  cat "$scratch/killed-1.out"
  ls -d "$b"/WORK_* >/dev/null 2>&1 || fail "the killed visit left no work folder, so nothing was left to reclaim"
  : >"$b/.KAVEN001.USR.4242-1.tmp"
  check="$(cd "$b" && "${wine[@]}" "$repo/$build/kaven.exe" --check KAVEN.CFG --drop-file node2/DOOR.SYS || true)"
  grep 'left by a visit that was killed' <<<"$check" || fail "kaven.exe --check does not see the killed visit:" \
    "$check"
  echo "== the next visit reclaims them"
  visit "$b" "$scratch/killed-2" I connect
  received "$scratch/killed-2" "$b" I
  clean "$b"
}

# kaven-VERSION-windows-x64.zip: the programs and the sample board at its top, to unzip into the door's directory,
# and the README's Windows section as README-WINDOWS.TXT, with CR LF.
release() {
  local stage="$scratch/release"
  echo "== $release_zip"
  mkdir -p "$stage"
  cp "$build/kaven.exe" "$build/kvmaint.exe" "$stage/"
  x86_64-w64-mingw32-strip "$stage"/*.exe
  cp -R sample/board/. "$stage/"
  awk '/^## Windows boards/ { inside = 1; print; next } inside && /^## / { exit } inside { print }' README.md \
    | sed 's/$/\r/' >"$stage/README-WINDOWS.TXT"
  [ "$(wc -l <"$stage/README-WINDOWS.TXT")" -gt 10 ] || fail "README.md has no \"## Windows boards\" section"
  rm -f "$release_zip"
  (cd "$stage" && zip -q -X -r "$repo/$release_zip" .)
  unzip -l "$release_zip"
}

# The release as a sysop installs it: unzipped into a door directory, kvmaint.exe, then kaven.exe --check.
release_check() {
  local door="$scratch/unzipped"
  wine_zip
  echo "== the release's sample board: kvmaint.exe, then kaven.exe --check, under wine"
  mkdir -p "$door/node1"
  unzip -q "$release_zip" -d "$door"
  printf '%s\r\n' COM1: 38400 8 1 38400 Y Y Y Y "Windows Check" Springfield >"$door/node1/DOOR.SYS"
  (cd "$door" && "${wine[@]}" ./kvmaint.exe </dev/null >/dev/null) || fail "the release's kvmaint.exe failed"
  (cd "$door" && "${wine[@]}" ./kaven.exe --check KAVEN.CFG --drop-file node1/) || fail "kaven.exe --check failed"
}

all_parts=(tools prefix build dlls tests caller visits windows_paths two_at_once killed release release_check)
parts=("$@")
[ "${#parts[@]}" -gt 0 ] || parts=("${all_parts[@]}")
for part in "${parts[@]}"; do
  [[ " ${all_parts[*]} " == *" $part "* ]] || fail "no part $part; the parts: ${all_parts[*]}"
done
if [ "$(id -u)" -ne 0 ] && [[ " ${parts[*]} " == *" tools "* ]]; then
  fail "run as root (it installs MinGW-w64 and wine from Debian)"
fi

export WINEPREFIX="$repo/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
scratch="$(mktemp -d)"
trap cleanup EXIT
for part in "${parts[@]}"; do
  [ "$part" = tools ] || prefix
  "$part"
done
echo "== windows check passed in $((SECONDS - started)) s"
