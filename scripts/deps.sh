#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Zorvane need.
# Only missing packages are installed; a machine that has them all is left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-declarative-dev qt6-websockets-dev qt6-svg-dev qt6-tools-dev-tools
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qt-labs-platform qml6-module-qtquick-dialogs qml6-module-qtqml
  libqt6svg6 qt6-qpa-plugins
  # GTK desktops' own file dialog (Qt picks this theme by itself on those desktops)
  qt6-gtk-platformtheme
  libpulse-dev libsoxr-dev libwebrtc-audio-processing-dev libsndfile1-dev
  nlohmann-json3-dev
  libxcb1-dev libxcb-keysyms1-dev libxcb-xkb-dev libxcb-xtest0-dev x11proto-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  pulseaudio pulseaudio-utils xvfb x11-utils xauth
  pipewire pipewire-pulse wireplumber dbus-daemon
  fonts-dejavu-core fonts-dejavu-extra
  desktop-file-utils
  # The plug-in installer asks for administrator rights through pkexec (it brings polkitd); the
  # authentication agent that shows the password prompt comes with the desktop session.
  pkexec
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
