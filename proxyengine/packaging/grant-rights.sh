#!/bin/sh
# Gives the installed proxy engine the one right it needs to route the chosen programs:
# a file capability, so it runs as the desktop user, asks nobody, and every restart has it.
#   cap_net_admin     its nftables table, the policy route, transparent sockets
#                     (IP_TRANSPARENT takes CAP_NET_ADMIN as well as CAP_NET_RAW), socket marks
# Nothing more: the engine's cgroups live under its own, inside the user's delegated tree,
# where the user may move their own processes without any right.
# Run as root by the package's postinst:  grant-rights.sh ENGINE_PATH
set -eu

engine=${1:-}
if [ -z "$engine" ]; then
    echo "usage: $0 ENGINE_PATH" >&2
    exit 2
fi
if [ "$(id -u)" != 0 ]; then
    echo "grant-rights: must run as root" >&2
    exit 1
fi
if [ ! -f "$engine" ] || [ -L "$engine" ]; then
    echo "grant-rights: $engine is not a plain file" >&2
    exit 1
fi
command -v setcap >/dev/null 2>&1 || PATH="$PATH:/usr/sbin:/sbin"
if ! command -v setcap >/dev/null 2>&1; then
    echo "grant-rights: setcap is missing (Debian package libcap2-bin)" >&2
    exit 1
fi

# Rights on a file that someone else could replace would go to whatever they put there:
# the file and every folder above it must belong to root and be writable by nobody else
# (a sticky folder such as /tmp keeps others from replacing what root owns in it).
path=$(readlink -f "$engine")
check=$path
while :; do
    owner=$(stat -c %u "$check")
    mode=$(stat -c %a "$check")
    if [ "$owner" != 0 ]; then
        echo "grant-rights: $check does not belong to root; no rights granted" >&2
        exit 1
    fi
    perms=$(printf '%04d' "$mode" | cut -c2-4)
    sticky=$(( $(printf '%d' "0$mode") / 512 % 2 ))
    group=$(echo "$perms" | cut -c2)
    other=$(echo "$perms" | cut -c3)
    if [ -d "$check" ] && [ "$sticky" = 1 ]; then
        :
    elif [ $(( group & 2 )) != 0 ] || [ $(( other & 2 )) != 0 ]; then
        echo "grant-rights: $check is writable by others; no rights granted" >&2
        exit 1
    fi
    [ "$check" = / ] && break
    check=$(dirname "$check")
done

setcap cap_net_admin+ep "$path"
echo "grant-rights: $path may route (file capabilities set)"
