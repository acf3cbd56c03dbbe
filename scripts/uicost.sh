#!/usr/bin/env bash
# What the windows cost, as whole-process figures beside a reference measured in the same run: a
# bare Qt tray application whose popover is a small Qt Quick window (bench/UiReference.cpp), and
# for many profiles the same application with one profile. Runs bench/UiCost.cpp's steps on a
# private X server, each in a fresh process with its own config folder, and prints each figure with
# its ratio to the reference.
#
#   scripts/uicost.sh [BUILD_DIR]   a build configured with -DZV_BUILD_BENCH=ON (default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/bench}"
if [[ "${ZV_UICOST_INNER:-}" != 1 ]]; then
  [[ -x "$build/bench/ui_cost" ]] || cmake --build "$build" --target ui_cost ui_reference >/dev/null
  ZV_UICOST_INNER=1 exec xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" "$0" "$build"
fi

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY QSG_RENDER_LOOP
# The reference draws as Qt does by default; the application as it chooses (ZV_UICOST_BACKEND sets
# QT_QUICK_BACKEND for the application only, to compare its choice with another).
unset QT_QUICK_BACKEND
export QT_QPA_PLATFORM=xcb HOME="$root/home" XDG_RUNTIME_DIR="$root/run" XDG_CONFIG_HOME="$root/config"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
cost="$build/bench/ui_cost"
if [[ -n "${ZV_UICOST_BACKEND:-}" ]]; then cost="env QT_QUICK_BACKEND=$ZV_UICOST_BACKEND $cost"; fi

# Runs a program and keeps its "<name> <value>" lines in $root/<label>.
run() {
  local label=$1
  shift
  "$@" >"$root/$label" 2>"$root/$label.err" || { echo "$label failed:" >&2; cat "$root/$label.err" >&2; exit 1; }
}
# The value of NAME in the figures of LABEL.
v() { awk -v n="$2" '$1 == n {print $2}' "$root/$1"; }
# Prints a figure, and its ratio to a reference figure when one is given.
line() {
  local what=$1 value=$2 unit=$3 ref=${4:-}
  if [[ -n "$ref" ]]; then
    awk -v w="$what" -v a="$value" -v u="$unit" -v r="$ref" \
      'BEGIN {printf "  %-46s %9.1f %-5s reference %8.1f   ratio %5.2f\n", w, a, u, r, (r > 0 ? a / r : 0)}'
  else
    awk -v w="$what" -v a="$value" -v u="$unit" 'BEGIN {printf "  %-46s %9.1f %s\n", w, a, u}'
  fi
}

run reference "$build/bench/ui_reference"
run prepare1 $cost prepare 1
run windows $cost windows
run one $cost profiles
run agent5 $cost agent 5
run agent50 $cost agent 50
run prepare1000 $cost prepare 1000
run many $cost profiles

# Private memory of LABEL's figure NAME (Private_Clean + Private_Dirty, and the dirty part alone,
# which the kernel can't drop under memory pressure), against REF_LABEL's when given.
mem() {
  local what=$1 label=$2 name=$3 ref=${4:-}
  local total dirty rtotal="" rdirty=""
  total="$(v "$label" "${name}_mb")"
  dirty="$(v "$label" "${name}_dirty_mb")"
  if [[ -n "$ref" ]]; then
    rtotal="$(v "$ref" "${name}_mb")"
    rdirty="$(v "$ref" "${name}_dirty_mb")"
  fi
  awk -v w="$what" -v a="$total" -v d="$dirty" -v r="$rtotal" -v rd="$rdirty" 'BEGIN {
    printf "  %-46s %9.1f MB  (dirty %5.1f)", w, a, d
    if (r != "") printf "   reference %5.1f (dirty %5.1f)   ratio %5.2f", r, rd, (r > 0 ? a / r : 0)
    printf "\n"
  }'
}

echo "== windows (private memory, against the reference tray application)"
mem "private after start" windows start reference
line "popover's first opening, CPU" "$(v windows popover_open_cpu_ms)" ms "$(v reference popover_open_cpu_ms)"
line "popover's first opening, click to first frame" "$(v windows popover_open_frame_ms)" ms "$(v reference popover_open_frame_ms)"
mem "private with the popover open" windows popover reference
line "threads with the popover open" "$(v windows popover_threads)" "" "$(v reference popover_threads)"
for w in settings selftest onboarding; do
  mem "private with $w open" windows "$w"
  mem "private after $w closed" windows "${w}_closed"
done
mem "most private, every window visited" windows most
mem "after a window closed, above the popover alone" windows closed_above_popover

echo "== 1,000 profiles (against one profile)"
line "start to ready" "$(v many ready_ms)" ms "$(v one ready_ms)"
line "start, CPU" "$(v many ready_cpu_ms)" ms "$(v one ready_cpu_ms)"
mem "private after start" many start one
line "popover's first opening, CPU" "$(v many popover_open_cpu_ms)" ms "$(v one popover_open_cpu_ms)"
line "Profiles pane opening, CPU" "$(v many profiles_pane_cpu_ms)" ms "$(v one profiles_pane_cpu_ms)"
line "Profiles pane, private dirty memory it adds" "$(v many profiles_pane_dirty_mb)" MB "$(v one profiles_pane_dirty_mb)"
mem "private after the settings window closed" many closed
mem "  against the popover open before it" many popover
line "defaults file written at launch (1 yes, 0 no)" "$(v many launch_wrote_file)" ""

echo "== popover open in agent mode, a turn a second (against the reference's popover at rest)"
line "CPU with 5 turns" "$(v agent5 agent_cpu_percent)" "%" "$(v reference agent_cpu_percent)"
line "CPU with 50 turns" "$(v agent50 agent_cpu_percent)" "%" "$(v agent5 agent_cpu_percent)"
line "wakeups with 5 turns" "$(v agent5 agent_wakeups_per_s)" "/s" "$(v reference agent_wakeups_per_s)"
line "wakeups with 50 turns" "$(v agent50 agent_wakeups_per_s)" "/s" "$(v agent5 agent_wakeups_per_s)"
