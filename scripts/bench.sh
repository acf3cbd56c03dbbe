#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs each one; every figure is reported as a ratio
# against a baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=ON >/dev/null
cmake --build build/bench -j "${ZV_JOBS:-$(nproc)}"
shopt -s nullglob
for b in build/bench/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time="${ZV_BENCH_MIN_TIME:-0.2}" "$@"
done
# Whole-process cost of a recording client of "Zorvane", against the sound server's own monitor.
echo "== recording path"
scripts/recording.sh build/bench
echo "== ui_cost (whole process, scripts/uicost.sh)"
scripts/uicost.sh build/bench
echo "== idle (the application at rest beside a bare Qt tray application)"
ZV_IDLE_SECONDS="${ZV_IDLE_SECONDS:-4}" ZV_IDLE_SETTLE="${ZV_IDLE_SETTLE:-3}" scripts/idle.sh build/bench/Zorvane
