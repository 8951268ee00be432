#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need (only what is missing).
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libjsoncpp-dev libsqlite3-dev libcpp-httplib-dev
  libsodium-dev libarchive-dev
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools libqt6uitools6
  qt6-webengine-dev qt6-webchannel-dev libqt6opengl6-dev libgl-dev libvulkan-dev
  clang libclang-rt-14-dev
  xvfb xauth fonts-noto-cjk python3-fonttools imagemagick x11-utils libxcb-res0-dev
  weston xwayland qt6-wayland xdotool
  python3-dbusmock dbus-daemon iproute2 util-linux
  libnftables-dev nftables libasio-dev libcap2-bin dante-server redsocks
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
