#!/bin/sh
# Takes back what grant-rights.sh gave the engine, and whatever running engines changed.
# Run as root by the package's prerm:  revoke-rights.sh ENGINE_PATH
# Every user keeps the engine's record in a folder of their own, which that user can write:
# nothing here reads one. Engines are found by their executable, tables and rules by the
# names the engine derives from each uid and its folder.
set -eu

engine=${1:-}
if [ -z "$engine" ]; then
    echo "usage: $0 ENGINE_PATH" >&2
    exit 2
fi
[ -f "$engine" ] || exit 0
PATH="$PATH:/usr/sbin:/sbin"
path=$(readlink -f "$engine")

# Every running engine of this file, whoever runs it: asked to end (it undoes its own
# routing then), and killed if it has not after three seconds.
engines() {
    for dir in /proc/[0-9]*; do
        [ "$(readlink "$dir/exe" 2>/dev/null)" = "$path" ] && echo "${dir#/proc/}"
    done
    return 0
}
for pid in $(engines); do kill -TERM "$pid" 2>/dev/null || true; done
for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do
    [ -z "$(engines)" ] && break
    sleep 0.2
done
for pid in $(engines); do kill -KILL "$pid" 2>/dev/null || true; done
# What killed engines left: their tables and policy rules, by derived name.
"$path" purge || true
if command -v setcap >/dev/null 2>&1; then
    setcap -r "$path" 2>/dev/null || true
fi
echo "revoke-rights: $path has no extra rights"
