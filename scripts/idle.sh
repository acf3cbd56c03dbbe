#!/usr/bin/env bash
# What the application costs at rest: starts a private PulseAudio daemon (a null sink as the
# output, a sine source as the input, suspend-on-idle as on a desktop), measures the daemon alone,
# then starts the application against it in silence mode with no window open, beside the
# reference (a bare Qt tray application, scripts/idle-reference), and measures all three over the
# same seconds. Prints CPU as a share of one core and wakeups (context switches of all threads)
# per second, and the application's figures above the reference's.
#
#   scripts/idle.sh                      builds build/release (as scripts/run.sh does) and the
#                                        reference, and measures them
#   scripts/idle.sh BINARY [REFERENCE]   measures that build of the application (and reference)
#   ZV_IDLE_SECONDS=N                    length of each measurement (default 10)
#   ZV_IDLE_SETTLE=N                     seconds left to the launch before measuring (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${ZV_IDLE_SECONDS:-10}"
settle="${ZV_IDLE_SETTLE:-5}"
if [[ $# -ge 1 ]]; then
  app="$(realpath "$1")"
else
  scripts/deps.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_BUILD_TESTS=OFF >/dev/null
  cmake --build build/release -j "${ZV_JOBS:-$(nproc)}" >/dev/null
  app="$PWD/build/release/Zorvane"
fi
if [[ $# -ge 2 ]]; then
  reference="$(realpath "$2")"
else
  cmake -S scripts/idle-reference -B build/idle-reference -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/idle-reference >/dev/null
  reference="$PWD/build/idle-reference/zv-idle-reference"
fi

root="$(mktemp -d)"
daemon_pid=""
app_pid=""
reference_pid=""
# Ends a process of ours, forcibly when it has not ended a few seconds after being asked to.
end() {
  local pid=$1
  [[ -n "$pid" ]] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  end "$app_pid"
  end "$reference_pid"
  end "$daemon_pid"
  rm -rf "$root"
}
trap cleanup EXIT

# Nothing of the user's session: own home, runtime, config and state folders, no D-Bus, no display.
mkdir -p "$root/home" "$root/run" "$root/state" "$root/config"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY PULSE_SERVER PULSE_COOKIE
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run" XDG_CONFIG_HOME="$root/config"
export PULSE_RUNTIME_PATH="$root/run" PULSE_STATE_PATH="$root/state"

cat >"$root/daemon.pa" <<EOF
load-module module-null-sink sink_name=zv_idle_out rate=48000 channels=2
load-module module-sine-source source_name=zv_idle_in rate=48000 frequency=440
set-default-sink zv_idle_out
set-default-source zv_idle_in
load-module module-suspend-on-idle timeout=1
load-module module-native-protocol-unix auth-anonymous=1 socket=$root/native
EOF
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --system=no --use-pid-file=no \
  --realtime=no --high-priority=no --log-target=stderr -F "$root/daemon.pa" 2>"$root/daemon.log" &
daemon_pid=$!
for _ in $(seq 100); do [[ -S "$root/native" ]] && break; sleep 0.1; done
[[ -S "$root/native" ]] || { echo "the private PulseAudio daemon did not start" >&2; cat "$root/daemon.log" >&2; exit 1; }

# "<cpu ns> <context switches>" of a process, its live threads summed (the scheduler's own
# accounting: nanoseconds, where the tick counts of /proc/PID/stat are too coarse for a few seconds).
sample() {
  local pid=$1 cpu=0 switches=0 t
  for t in /proc/"$pid"/task/*; do
    cpu=$((cpu + $(awk '{print $1}' "$t/schedstat" 2>/dev/null || echo 0)))
    switches=$((switches + $(awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s + 0}' "$t/status" 2>/dev/null || echo 0)))
  done
  echo "$cpu $switches"
}

# Measures the given processes over the same $seconds and prints one line each; the figures
# ("<label> <cpu %> <wakeups/s>") are left in $root/figures.
measure() {
  local -a before after
  local i pid label
  for pid in "$@"; do before+=("$(sample "$pid")"); done
  sleep "$seconds"
  for pid in "$@"; do after+=("$(sample "$pid")"); done
  : >"$root/figures"
  i=0
  for pid in "$@"; do
    label="$(cat "/proc/$pid/comm")"
    read -r c0 s0 <<<"${before[$i]}"
    read -r c1 s1 <<<"${after[$i]}"
    awk -v l="$label" -v c="$((c1 - c0))" -v s="$((s1 - s0))" -v d="$seconds" -v f="$root/figures" \
      'BEGIN {printf "  %-18s cpu %7.3f %% of a core   wakeups %7.1f /s\n", l, 100 * c / 1e9 / d, s / d;
              printf "%s %f %f\n", l, 100 * c / 1e9 / d, s / d >> f}'
    i=$((i + 1))
  done
}

sleep 3  # the sink suspends after a second without a running stream
echo "no client ($seconds s):"
measure "$daemon_pid"

PULSE_SERVER="unix:$root/native" ZV_RING_NAME="/zv.idle.$$" QT_QPA_PLATFORM=offscreen \
  "$app" >"$root/app.log" 2>&1 &
app_pid=$!
PULSE_SERVER="unix:$root/native" QT_QPA_PLATFORM=offscreen "$reference" >"$root/reference.log" 2>&1 &
reference_pid=$!
sleep "$settle"  # launch work done, the output suspended again when nothing plays
kill -0 "$app_pid" 2>/dev/null || { echo "the application ended early:" >&2; cat "$root/app.log" >&2; exit 1; }
kill -0 "$reference_pid" 2>/dev/null || { echo "the reference ended early:" >&2; cat "$root/reference.log" >&2; exit 1; }
echo "application in silence mode beside the reference ($seconds s):"
measure "$app_pid" "$reference_pid" "$daemon_pid"
awk 'NR == 1 {c = $2; w = $3} NR == 2 {
       printf "  application above the reference: cpu %+.3f %% of a core, wakeups %+.1f /s (goal: <= 0.05 %%, <= 1 /s)\n",
              c - $2, w - $3 }' "$root/figures"
echo "  sink state: $(pactl --server="unix:$root/native" list sinks short 2>/dev/null | awk '{print $NF}')"
rm -f "/dev/shm/zv.idle.$$"
