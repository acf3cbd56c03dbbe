#!/usr/bin/env bash
# What one recording client of the "Zorvane" source costs, against the same client recording a
# null sink's monitor in the same run (the sound server's own source, the anchor). Starts a private
# PulseAudio daemon and the built audio host serving the built plug-in over a ring that holds a
# counting signal (no writer runs, so each recorded frame names its sample time on the device's
# clock). Prints CPU as a share of one core and wakeups (context switches of all threads) per
# second for host + server + client, the ratios against the anchor, and the latency of the recorded
# frames from their sample time to the client: what the host and the server add beyond the ring's
# lead.
#
#   scripts/recording.sh [BUILD-DIR]   a build with ZV_BUILD_BENCH=ON (default build/bench)
#   ZV_RECORDING_SECONDS=N             length of each measurement (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."

build="$(realpath "${1:-build/bench}")"
seconds="${ZV_RECORDING_SECONDS:-4}"
probe="$build/bench/zv_recording_probe"
host="$build/zorvane-audio-host"
bundle="$build/plugin/ZorvaneDriver.driver"
for f in "$probe" "$host" "$bundle"; do
  [[ -e "$f" ]] || { echo "missing $f (build with -DZV_BUILD_BENCH=ON)" >&2; exit 1; }
done

root="$(mktemp -d)"
ring="/zv.recording.$$"
pids=()
end() {
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do end "${pids[$i]}"; done
  rm -f "/dev/shm$ring"
  rm -rf "$root"
}
trap cleanup EXIT

# Nothing of the user's session.
mkdir -p "$root/home" "$root/run" "$root/state" "$root/plugins" "$root/hostrun"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY PULSE_SERVER PULSE_COOKIE
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run" PULSE_RUNTIME_PATH="$root/run" PULSE_STATE_PATH="$root/state"
server="unix:$root/native"

cat >"$root/daemon.pa" <<EOF
load-module module-null-sink sink_name=zv_rec_out rate=48000 channels=2
set-default-sink zv_rec_out
load-module module-native-protocol-unix auth-anonymous=1 socket=$root/native
EOF
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --system=no --use-pid-file=no \
  --realtime=no --high-priority=no --log-target=stderr -F "$root/daemon.pa" 2>"$root/daemon.log" &
daemon_pid=$!
pids+=("$daemon_pid")
for _ in $(seq 100); do [[ -S "$root/native" ]] && break; sleep 0.1; done
[[ -S "$root/native" ]] || { echo "the private PulseAudio daemon did not start" >&2; cat "$root/daemon.log" >&2; exit 1; }

"$probe" ring "$ring" >"$root/ring.log" 2>&1 &
pids+=("$!")
for _ in $(seq 50); do grep -q ready "$root/ring.log" 2>/dev/null && break; sleep 0.1; done

ln -s "$bundle" "$root/plugins/ZorvaneDriver.driver"
XDG_RUNTIME_DIR="$root/hostrun" XDG_STATE_HOME="$root/hoststate" ZV_RING_NAME="$ring" \
  "$host" --plugin-folder "$root/plugins" --server "$server" >"$root/host.log" 2>&1 &
host_pid=$!
pids+=("$host_pid")
for _ in $(seq 100); do pactl --server="$server" list sources short 2>/dev/null | grep -qw Zorvane && break; sleep 0.1; done
pactl --server="$server" list sources short | grep -qw Zorvane ||
  { echo "no Zorvane source" >&2; cat "$root/host.log" "$root/hoststate/zorvane/audio-host.log" >&2; exit 1; }

# "<cpu ns> <context switches>" of processes, all their threads summed.
sample() {
  local cpu=0 switches=0 pid t
  for pid in "$@"; do
    for t in /proc/"$pid"/task/*; do
      cpu=$((cpu + $(awk '{print $1}' "$t/schedstat" 2>/dev/null || echo 0)))
      switches=$((switches + $(awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s + 0}' "$t/status" 2>/dev/null || echo 0)))
    done
  done
  echo "$cpu $switches"
}

# Records SOURCE with the probe and measures it with the given processes over $seconds; sets
# cpu (% of a core), wakeups (/s) and probe_line.
measure() {
  local source=$1 ring_arg=$2
  shift 2
  "$probe" record "$server" "$source" "$((seconds + 2))" $ring_arg >"$root/probe.out" 2>&1 &
  local client=$!
  sleep 1  # the stream is up and the host's IO runs
  local c0 s0 c1 s1
  read -r c0 s0 <<<"$(sample "$client" "$@")"
  sleep "$seconds"
  read -r c1 s1 <<<"$(sample "$client" "$@")"
  wait "$client"
  cpu="$(awk -v c="$((c1 - c0))" -v d="$seconds" 'BEGIN {printf "%.2f", 100 * c / 1e9 / d}')"
  wakeups="$(awk -v s="$((s1 - s0))" -v d="$seconds" 'BEGIN {printf "%.0f", s / d}')"
  probe_line="$(cat "$root/probe.out")"
}

measure zv_rec_out.monitor "" "$daemon_pid"
anchor_cpu=$cpu anchor_wakeups=$wakeups anchor_chunks="$(sed 's/ .*//' <<<"$probe_line")"
sleep 1  # the host sees the monitor's client go; nobody records from Zorvane
measure Zorvane "$ring" "$daemon_pid" "$host_pid"
zv_line=$probe_line

echo "one recording client, $seconds s each (server + client, + the host for Zorvane):"
printf "  %-22s cpu %6.2f %% of a core   wakeups %6d /s   client %s\n" "null sink's monitor" "$anchor_cpu" "$anchor_wakeups" "$anchor_chunks"
printf "  %-22s cpu %6.2f %% of a core   wakeups %6d /s   client %s\n" "Zorvane" "$cpu" "$wakeups" "$(sed 's/ .*//' <<<"$zv_line")"
awk -v c="$cpu" -v ac="$anchor_cpu" -v w="$wakeups" -v aw="$anchor_wakeups" \
  'BEGIN {printf "  ratio against the monitor: cpu %.2fx, wakeups %.2fx\n", (ac > 0 ? c / ac : 0), (aw > 0 ? w / aw : 0)}'
echo "  latency beyond the ring's lead: $(grep -o 'latency_p50.*' <<<"$zv_line")"
