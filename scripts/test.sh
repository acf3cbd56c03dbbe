#!/usr/bin/env bash
# Installs what is missing, builds Zorvane with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test; the tests of code that runs threads run again under ThreadSanitizer. The
# tests start and stop their own services (PulseAudio, Xvfb, loopback peers).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=address,undefined >/dev/null
cmake --build build/test -j "${ZV_JOBS:-$(nproc)}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_stack_use_after_return=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
ctest --test-dir build/test -j "${ZV_JOBS:-$(nproc)}" --output-on-failure --timeout 300

# The tests of code that runs threads of its own, again under ThreadSanitizer. The suppressions
# cover only accesses made inside libpulse (see the file).
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=thread -DZV_THREADS_TESTS_ONLY=ON >/dev/null
cmake --build build/tsan -j "${ZV_JOBS:-$(nproc)}"
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1} suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build/tsan -L threads -j "${ZV_JOBS:-$(nproc)}" --output-on-failure --timeout 300
