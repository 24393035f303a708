#!/usr/bin/env bash
# Installs, from Debian's packages, whatever this machine lacks: with no PACKAGE, what the build and the tests need;
# otherwise the packages named (PACKAGE:ARCH for another architecture's, after --arch ARCH has added it).
# usage: scripts/ensure-tools.sh [--arch ARCH] [PACKAGE...]
set -euo pipefail
arch=""
if [ "${1:-}" = "--arch" ]; then
  arch="$2"
  shift 2
fi
missing=()
if [ "$#" -eq 0 ]; then
  command -v cmake >/dev/null || missing+=(cmake)
  command -v g++ >/dev/null || missing+=(g++)
  command -v sz >/dev/null || missing+=(lrzsz)
  command -v rz >/dev/null || missing+=(lrzsz)
  command -v zip >/dev/null || missing+=(zip)
  command -v unzip >/dev/null || missing+=(unzip)
  [ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  [ -e /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
fi
for package in "$@"; do
  dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing: ${missing[*]} (install them with apt-get, as root)" >&2
    exit 1
  fi
  echo "== apt-get install ${missing[*]}"
  if [ -n "$arch" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch"
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    $(printf '%s\n' "${missing[@]}" | sort -u) </dev/null >/dev/null
fi
