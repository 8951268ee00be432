#!/usr/bin/env bash
# Cross-builds the Windows side of the core libraries with mingw-w64 (posix threads) and
# runs their tests under Wine. Not part of the main test command: Wine is heavy and the
# Windows-only seams (RAS, the registry) are not reachable from here anyway.
set -euo pipefail
cd "$(dirname "$0")/.."
need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
command -v wine >/dev/null || need+=(wine wine64)
if ((${#need[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" libgtest-dev
fi
cmake -S cmake/windows-core -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake"
cmake --build build-win -j "$(nproc)"
export WINEPREFIX="${WINEPREFIX:-$PWD/build-win/wineprefix}" WINEDEBUG=-all
wineboot -i >/dev/null 2>&1 || true
wine build-win/common_tests.exe
wine build-win/platform_win32_tests.exe
wine build-win/shortcuts_win32_tests.exe
wine build-win/vpn_tests.exe
