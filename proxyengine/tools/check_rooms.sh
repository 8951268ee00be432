#!/usr/bin/env bash
# Keeps the engine's rooms apart for headers and inline code, where the linker cannot see:
#   relay/     includes nothing of plumbing/ (nor linux_routing.h);
#   plumbing/  includes nothing of relay/ (nor linux_routing.h);
#   the SOCKS5 library (relay/socks5*) includes no engine header but its own;
#   the contract (the files directly in proxyengine/, but for the routing, the program and
#              the end-to-end test) includes nothing of plumbing/, relay/ or linux_routing.h.
# Every include form counts ("proxyengine/plumbing/x.h", "../plumbing/x.h", <...>).
# Prints each include that breaks a rule and fails; silent and 0 when all hold.
#   proxyengine/tools/check_rooms.sh [proxyengine-folder]
set -euo pipefail
dir=${1:-"$(dirname "$0")/.."}
cd "$dir"

status=0
# check <what the rule says> <pattern of a forbidden include target> <files...>
check() {
    local rule=$1 pattern=$2
    shift 2
    [ "$#" -gt 0 ] || return 0
    local hits
    if hits=$(grep -HnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]([^\">]*/)?($pattern)" "$@"); then
        printf '%s\n' "$hits" | sed "s|\$|    <- $rule|"
        status=1
    fi
}

shopt -s nullglob
relay=(relay/*.h relay/*.cpp)
plumbing=(plumbing/*.h plumbing/*.cpp)
socks5=(relay/socks5*.h relay/socks5*.cpp)
contract=()
for f in *.h *.cpp; do
    case $f in
        linux_routing.* | main.cpp | e2e_test.cpp) ;;
        *) contract+=("$f") ;;
    esac
done

check "the relay never touches the plumbing" 'plumbing/|linux_routing\.h' "${relay[@]}"
check "the plumbing never touches the relay" 'relay/|linux_routing\.h' "${plumbing[@]}"
check "the SOCKS5 library stands alone" \
    'proxyengine/(plumbing/|relay/(lookup_ids|probe_schedule|relay)|[^/"]+\.h)' "${socks5[@]}"
check "the contract knows the routing only through routing.h" 'plumbing/|relay/|linux_routing\.h' "${contract[@]}"

exit $status
