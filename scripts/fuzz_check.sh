#!/usr/bin/env bash
# Builds every libFuzzer driver of tests/fuzz with clang (ASan and UBSan included) in build-fuzz/ and runs each, all
# at once, for SECONDS on a copy of its committed seed corpus (tests/fuzz/corpus/NAME/). A crash, a sanitizer report,
# a leak, a time-out or too much memory fails the check; what the driver found is kept in build-fuzz/artifacts/.
# usage: scripts/fuzz_check.sh SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:?usage: scripts/fuzz_check.sh SECONDS}"
scripts/ensure-tools.sh
scripts/ensure-tools.sh clang libclang-rt-dev

dir=build-fuzz
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DKAVEN_BUILD_FUZZERS=ON \
  -DKAVEN_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j "${FUZZ_JOBS:-$(nproc)}"

mapfile -t names <"$dir/fuzzers.txt"
rm -rf "$dir/corpus" "$dir/logs" "$dir/artifacts" "$dir/tmp"
mkdir -p "$dir/corpus" "$dir/logs" "$dir/artifacts" "$dir/tmp"
# The boards the drivers lay out stay in the build folder, even those of a driver that crashed.
export TMPDIR="$PWD/$dir/tmp"
pids=()
for name in "${names[@]}"; do
  # New inputs go to the copy, so the committed seeds stay as they are.
  mkdir -p "$dir/corpus/$name"
  "$dir/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$name-" "$dir/corpus/$name" "tests/fuzz/corpus/$name" \
    >"$dir/logs/$name.log" 2>&1 &
  pids+=($!)
done
failed=0
printf '%-16s %12s %10s %8s\n' driver executions "exec/s" corpus
for i in "${!names[@]}"; do
  name="${names[$i]}"
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "== $name FAILED; the end of $dir/logs/$name.log:" >&2
    tail -40 "$dir/logs/$name.log" >&2
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/logs/$name.log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/logs/$name.log")
  units=$(find "$dir/corpus/$name" -type f | wc -l)
  printf '%-16s %12s %10s %8s\n' "$name" "${runs:-?}" "${speed:-?}" "$units"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz_check.sh: a driver failed" >&2
  exit 1
fi
echo "fuzz_check.sh: ${#names[@]} drivers ran ${seconds} s each without a fault"
