#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each from its seed inputs for a fixed time, several at once.
# A crash, a sanitizer report, a leak or a hang fails the run: the log's end is printed and the
# input that caused it is kept in build/fuzz/artifacts/<target>/. Every target's final figures
# (executions, coverage) are printed either way.
#
#   ZV_FUZZ_SECONDS  time per target (default 25)
#   ZV_JOBS          targets run at once (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${ZV_FUZZ_SECONDS:-25}"
jobs="${ZV_JOBS:-$(nproc)}"
build=build/fuzz

scripts/deps.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  -DZV_SANITIZE=address,undefined -DZV_BUILD_FUZZ=ON -DZV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target zv_fuzzers -j "$jobs"

targets=()
for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
export QT_QPA_PLATFORM=offscreen

# One target: a fresh working corpus seeded from the repository, so every run starts alike.
run_target() {
  local name=$1
  local work="$build/work/$name" artifacts="$build/artifacts/$name/"
  rm -rf "$work" "$artifacts" "$build/logs/$name.rc"
  mkdir -p "$work" "$artifacts" "$build/logs"
  local rc=0
  "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "tests/fuzz/corpus/$name" \
    >"$build/logs/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$build/logs/$name.rc"
}

echo "Fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$name" &
done
wait

failed=()
for name in "${targets[@]}"; do
  [ "$(cat "$build/logs/$name.rc" 2>/dev/null)" = 0 ] || failed+=("$name")
done

printf '\n%-20s %12s %10s %8s %8s %8s  %s\n' target executions exec/s cov ft corpus result
for name in "${targets[@]}"; do
  log="$build/logs/$name.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # The last status line: "#N DONE cov: C ft: F corp: K/…" (or the last one before a failure).
  status=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$status")
  rate=$(sed -n 's/.* exec\/s: \([0-9]*\).*/\1/p' <<<"$status")
  result=ok
  [[ " ${failed[*]} " == *" $name "* ]] && result=FAILED
  printf '%-20s %12s %10s %8s %8s %8s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result"
done

for name in "${failed[@]}"; do
  echo
  echo "=== $name failed; input kept in $build/artifacts/$name/; end of $build/logs/$name.log:"
  tail -n 60 "$build/logs/$name.log"
done
[ ${#failed[@]} -eq 0 ]
