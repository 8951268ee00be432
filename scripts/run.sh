#!/usr/bin/env bash
# Builds the client and runs it against the bundled development service and proxy engine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The development service signs updates with the development key; this build trusts it.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVELA_DEV_UPDATE_KEY=ON
# Only what this script runs: the client (with its resource folder and the pay page's
# helper), the updater it hands over to, the engine and the development service (with its
# data); tests and benchmarks are left for scripts/test.sh, so a first run shows the window as early as the machine allows.
cmake --build build -j "$(nproc)" --target norvela norvela-payview norvela_resources norvela-update Kestrune norvela-devservice
bin=build/bin
cleanup=()
trap 'for p in "${cleanup[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
# The demo lines that answer: danted (no authentication) on each, so the engine's health
# checks and flows find a real SOCKS5 server; without danted the service opens plain listeners.
# They are every line of the demo data on 127.0.1-4.x (all on port 1080; the silent ones
# are on 127.0.10.x and above): the first lines of each kind and about one game line in 13,
# so the 50 lines a fresh install hands the engine hold a few that answer.
mapfile -t demo_lines < <(grep -ohE '"ip":"127\.0\.[1-4]\.[0-9]+"' devservice/data/online*.json | cut -d'"' -f4 | sort -uV)
service_args=()
if command -v danted >/dev/null 2>&1 || [ -x /usr/sbin/danted ]; then
  danted_bin=$(command -v danted || echo /usr/sbin/danted)
  conf=build/danted-demo.conf
  {
    echo "logoutput: $PWD/build/danted-demo.log"
    for ip in "${demo_lines[@]}"; do echo "internal: $ip port = 1080"; done
    echo "external: 127.0.0.1"
    echo "socksmethod: none"
    echo "clientmethod: none"
    # UDP replies from any address reach the client (the STUN responder answers a change
    # request from its other address), as on a line without a NAT of its own.
    echo "udp.connectdst: no"
    if [ "$(id -u)" -eq 0 ]; then echo "user.privileged: root"; echo "user.unprivileged: nobody"; fi
    echo "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }"
    echo "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate udpreply }"
  } > "$conf"
  "$danted_bin" -f "$conf" -p "$PWD/build/danted-demo.pid" &
  cleanup+=($!)
else
  service_args+=(--line-listeners)
fi
# The NAT type of the lines: the service's STUN responder (127.0.0.1 and 127.0.0.2, ports
# 3478 and 3479), and the client's setting pointing at it, in whichever settings file the
# client reads (beside the program when only this user may change that folder, else the
# user's own folder).
service_args+=(--stun)
for ini in "$bin/tovasker.ini" "${XDG_DATA_HOME:-$HOME/.local/share}/norvela/tovasker.ini"; do
  if [ -f "$ini" ] && ! grep -q '^stunserver ' "$ini"; then echo "stunserver 127.0.0.1:3478" >> "$ini"; fi
done
if [ ! -f "$bin/tovasker.ini" ] && [ "$(stat -c %u "$bin")" = "$(id -u)" ] && [ -z "$(find "$bin" -maxdepth 0 -perm /022)" ]; then
  echo "stunserver 127.0.0.1:3478" > "$bin/tovasker.ini"
fi
if [ -x "$bin/norvela-devservice" ]; then
  "$bin/norvela-devservice" --port 18080 --db build/devservice.sqlite "${service_args[@]}" &
  cleanup+=($!)
  sleep 1
fi
"$bin/norvela" "$@"
