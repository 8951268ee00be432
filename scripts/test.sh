#!/usr/bin/env bash
# Installs what is missing, builds everything, runs every test; then the same for the
# non-UI libraries under AddressSanitizer and UndefinedBehaviorSanitizer. A run in which
# no test executes fails (--no-tests=error).
# NORVELA_BUILD_DIR / NORVELA_ASAN_BUILD_DIR choose other build folders (default build,
# build-asan).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
build=${NORVELA_BUILD_DIR:-build}
asan=${NORVELA_ASAN_BUILD_DIR:-build-asan}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
(cd "$build" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$jobs" --no-tests=error)

cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORVELA_WITH_GUI=OFF -DNORVELA_SANITIZE=ON
cmake --build "$asan" -j "$jobs"
(cd "$asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs" --no-tests=error -LE no-asan)
