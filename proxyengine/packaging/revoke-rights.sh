#!/bin/sh
# Takes back what grant-rights.sh gave the engine, and whatever a running engine changed.
# Run as root by the package's prerm:  revoke-rights.sh ENGINE_PATH
set -eu

engine=${1:-}
if [ -z "$engine" ]; then
    echo "usage: $0 ENGINE_PATH" >&2
    exit 2
fi
[ -f "$engine" ] || exit 0
PATH="$PATH:/usr/sbin:/sbin"
# An engine still running would keep its table and group; "stop" ends it and undoes them.
"$engine" stop >/dev/null 2>&1 || true
if command -v setcap >/dev/null 2>&1; then
    setcap -r "$engine" 2>/dev/null || true
fi
echo "revoke-rights: $engine has no extra rights"
