#!/usr/bin/env bash
# Installs what is missing, builds Zorvane and starts it; Zorvane starts the audio host serving the
# build's plug-in bundle (the "Zorvane" microphone), which keeps serving (silence) after Zorvane
# exits; `build/release/zorvane-audio-host --stop` removes it.
# Arguments go to Zorvane (a sign-in URL).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "${ZV_JOBS:-$(nproc)}"

# Register the zorvane:// scheme for this user, pointing at this build. The program is quoted as
# desktop entries require, so that a checkout in a folder with a space (or a quote, $ or %) still
# gives a handler the desktop can start: inside the quotes " ` $ and \ take a backslash and % is
# doubled; the string value's own escapes then apply on top.
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
program=$PWD/build/release/Zorvane
quoted=${program//\\/\\\\}
quoted=${quoted//\"/\\\"}
quoted=${quoted//\`/\\\`}
quoted=${quoted//\$/\\\$}
quoted=${quoted//%/%%}
quoted=\"$quoted\"
quoted=${quoted//\\/\\\\}
quoted=${quoted//$'\n'/\\n}
quoted=${quoted//$'\t'/\\t}
quoted=${quoted//$'\r'/\\r}
while IFS= read -r line; do
  if [[ $line == Exec=Zorvane* ]]; then line="Exec=$quoted${line#Exec=Zorvane}"; fi
  printf '%s\n' "$line"
done < platform/desktop/zorvane.desktop > "$apps/zorvane.desktop"
command -v update-desktop-database >/dev/null && update-desktop-database "$apps" >/dev/null 2>&1 || true
command -v xdg-mime >/dev/null && xdg-mime default zorvane.desktop x-scheme-handler/zorvane >/dev/null 2>&1 || true

# Zorvane starts the audio host beside its executable, pointed at the build's bundle, unless
# another host already runs for this user (that one keeps the plug-in it loaded) or the systemd
# user unit does. The host is left running when Zorvane exits, so that a meeting recording from
# "Zorvane" keeps its input.
export ZV_AUDIO_PLUGIN_DIR="$PWD/build/release/plugin"
build/release/Zorvane "$@"
