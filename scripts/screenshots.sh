#!/usr/bin/env bash
# Renders every surface of the interface in each of its states into build/screenshots/NAME.png,
# on a private X server, for a person to look at. The pictures are listed in the table of
# tests/ui/Screenshots.cpp. Optional argument: one picture's name.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=address,undefined >/dev/null
cmake --build build/test -j "${ZV_JOBS:-$(nproc)}" --target zv_screenshots
mkdir -p build/screenshots
QT_QPA_PLATFORM=xcb ASAN_OPTIONS=strict_string_checks=0 \
  xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" \
  build/test/tests/ui/zv_screenshots build/screenshots "$@"
