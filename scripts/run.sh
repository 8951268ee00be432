#!/usr/bin/env bash
# Builds the client and runs it against the bundled development service and stand-in engine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
bin=build/bin
if [ -x "$bin/norvela-devservice" ]; then
  "$bin/norvela-devservice" --port 18080 --db build/devservice.sqlite &
  svc=$!
  trap 'kill $svc 2>/dev/null || true' EXIT
  sleep 1
fi
"$bin/norvela" "$@"
