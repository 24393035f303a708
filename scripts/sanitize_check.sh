#!/usr/bin/env bash
# Builds the programs and every test twice, with AddressSanitizer and UndefinedBehaviorSanitizer together and with
# ThreadSanitizer, each in a build folder of its own, and runs every test there; any report fails the test it came
# from. The end-to-end tests run the sanitized kaven and kvmaint, with the preloaded shims where they use them: ASan
# takes a library preloaded ahead of its runtime for a fault unless verify_asan_link_order=0.
# usage: scripts/sanitize_check.sh [asan|tsan]...   (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-tools.sh
jobs="${SANITIZE_JOBS:-$(nproc)}"
kinds=("$@")
[ "${#kinds[@]}" -gt 0 ] || kinds=(asan tsan)

for kind in "${kinds[@]}"; do
  case "$kind" in
    asan) flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" ;;
    tsan) flags="-fsanitize=thread -fno-omit-frame-pointer" ;;
    *) echo "sanitize_check.sh: unknown kind $kind (asan or tsan)" >&2; exit 2 ;;
  esac
  dir="build-$kind"
  echo "== $kind: building in $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags" \
    >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $kind: running the tests"
  ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=1:abort_on_error=0:halt_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
done
echo "sanitize_check.sh: no sanitizer report in ${kinds[*]}"
