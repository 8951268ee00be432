#!/usr/bin/env bash
# Routing figures of the engine (Kestrune) on a namespace topology of its own:
#   client 10.200.1.1 -- line 10.200.1.2 (danted, no authentication) -- far side 10.200.2.2
# Three ways of carrying the same traffic through the same danted are compared, in
# interleaved rounds (each round runs every way once, in a rotating order, so the load of the
# moment weighs on all of them alike), and each figure is the median over the rounds:
#   engine    a routed program, diverted by the engine's table to its relay
#   redsocks  the same program diverted by an nftables REDIRECT of its own group to redsocks
#             (TCP: the redsocks section with splice on, logs off; UDP: its redudp section,
#             which carries one fixed destination, here the echo)
#   direct    a SOCKS5 client that talks to danted itself (what the engine is measured against)
# and "plain" (no proxy at all) as the machine's reference. Figures: bulk TCP (one stream),
# short TCP flows per second (connect, ask, answer, close, one after another), the UDP round
# trip on a kept socket, the first round trip of a fresh UDP socket (association made too),
# CPU per gigabyte moved, and memory per 1,000 open TCP flows (resident memory of the engine
# and of redsocks; where the cgroup v1 memory controller is mounted, everything charged to
# the engine's own memory group: kernel socket, pipe and file objects and socket buffers).
# The engine's log is left in /tmp/kestrune-bench-last.log. Needs root and a build with
# Kestrune and kestrune_probe:
#   sudo bench/routing_bench.sh [build-dir] [megabytes] [rounds]
set -euo pipefail
build=${1:-build}
mb=${2:-512}
rounds=${3:-5}
engine_bin=$(readlink -f "$build/bin/func/Kestrune")
probe_bin=$(readlink -f "$build/bin/kestrune_probe")
[ "$(id -u)" -eq 0 ] || { echo "needs root"; exit 1; }
[ -x "$engine_bin" ] && [ -x "$probe_bin" ] || { echo "build Kestrune and kestrune_probe first"; exit 1; }

t=$$
C=nvbc$t L=nvbl$t F=nvbf$t
work=$(mktemp -d /tmp/kestrune-bench-XXXXXX)
pids=()
cg=$(awk '$3 == "cgroup2" {print $2; exit}' /proc/mounts)
rsgroup=$cg/nvbench-rs$t
# The engine keeps its pid file, undo record and log in $XDG_RUNTIME_DIR/kestrune: one of the
# run's own, so "Kestrune stop" finds this engine and no other.
export XDG_RUNTIME_DIR=$work/run
mkdir -m 0700 "$XDG_RUNTIME_DIR"
# The engine alone in a memory group of its own (cgroup v1); routed programs are moved only
# in the unified hierarchy, so their memory is charged elsewhere.
memcg= rsmemcg=
[ -d /sys/fs/cgroup/memory ] && memcg=/sys/fs/cgroup/memory/nvbench-eng$t rsmemcg=/sys/fs/cgroup/memory/nvbench-rsm$t
cleanup() {
  set +e
  cp "$XDG_RUNTIME_DIR"/kestrune/*.log /tmp/kestrune-bench-last.log 2>/dev/null
  # First the engine's own stop: it ends the engine and undoes its table, rule and group.
  [ -x "$work/func/Kestrune" ] && nsenter --net=/run/netns/$C "$work/func/Kestrune" stop >/dev/null 2>&1
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  # What was started through a wrapper (nsenter, an interpreter shim) is found by the
  # private folder on its command line.
  for p in $(pgrep -f "$work"); do kill "$p" 2>/dev/null; done
  sleep 0.3
  [ -n "$memcg" ] && [ -d "$memcg" ] && rmdir "$memcg" 2>/dev/null
  [ -n "$rsmemcg" ] && [ -d "$rsmemcg" ] && rmdir "$rsmemcg" 2>/dev/null
  [ -d "$rsgroup" ] && { for p in $(cat "$rsgroup/cgroup.procs"); do echo "$p" > "$cg/cgroup.procs"; done; rmdir "$rsgroup"; }
  # Whatever still runs in the run's namespaces (the flow holders among them) ends with them.
  for ns in $C $L $F; do ip netns pids $ns 2>/dev/null | xargs -r kill -9 2>/dev/null; done
  for ns in $C $L $F; do ip netns del $ns 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
inC() { nsenter --net=/run/netns/$C "$@"; }

ip netns add $C; ip netns add $L; ip netns add $F
ip link add nvc$t netns $C type veth peer name nvl$t netns $L
ip link add nvm$t netns $L type veth peer name nvf$t netns $F
ip -n $C addr add 10.200.1.1/24 dev nvc$t; ip -n $L addr add 10.200.1.2/24 dev nvl$t
ip -n $L addr add 10.200.2.1/24 dev nvm$t; ip -n $F addr add 10.200.2.2/24 dev nvf$t
for ns in $C $L $F; do ip -n $ns link set lo up; done
ip -n $C link set nvc$t up; ip -n $L link set nvl$t up; ip -n $L link set nvm$t up; ip -n $F link set nvf$t up
ip -n $C route add default via 10.200.1.2; ip -n $F route add default via 10.200.2.1
ip netns exec $L sysctl -qw net.ipv4.ip_forward=1

cat > "$work/danted.conf" <<CONF
logoutput: $work/danted.log
internal: 10.200.1.2 port = 1080
external: 10.200.2.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply }
CONF
nsenter --net=/run/netns/$L /usr/sbin/danted -f "$work/danted.conf" -p "$work/danted.pid" & pids+=($!)
nsenter --net=/run/netns/$F "$probe_bin" serve 7000 7001 & pids+=($!)
nsenter --net=/run/netns/$F "$probe_bin" sink 7100 & pids+=($!)
sleep 1.5

# The engine, with a small client that hands it the line and stays.
mkdir -p "$work/func"; cp "$engine_bin" "$work/func/Kestrune"
for n in bsend budp bhold bconn bfirst; do cp "$probe_bin" "$work/func/$n"; done
cat > "$work/client.py" <<'PY'
import socket, json, sys, time
n = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); n.bind(("127.0.0.1", 0))
open(sys.argv[1], "w").write(str(n.getsockname()[1]))
n.recvfrom(2000)
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
c.sendto(json.dumps({"code": 6, "codestr": json.dumps([{"ip": "10.200.1.2", "port": "1080", "city": "b", "isp": "b"}])}).encode(), ("127.0.0.1", int(sys.argv[2])))
time.sleep(100000)
PY
nsenter --net=/run/netns/$C /usr/bin/python3 "$work/client.py" "$work/notice" 10981 & pids+=($!)
while [ ! -s "$work/notice" ]; do sleep 0.1; done
if [ -n "$memcg" ] && mkdir "$memcg" "$rsmemcg" 2>/dev/null; then
  # TCP buffer memory is counted in a v1 group only once it has a limit.
  echo 1099511627776 > "$memcg/memory.kmem.tcp.limit_in_bytes" 2>/dev/null
  echo 1099511627776 > "$rsmemcg/memory.kmem.tcp.limit_in_bytes" 2>/dev/null
else
  memcg= rsmemcg=
fi
nsenter --net=/run/netns/$C sh -c '[ -z "$1" ] || echo $$ > "$1/cgroup.procs"; shift; exec "$@"' sh "$memcg" \
  "$work/func/Kestrune" -app "bsend budp bhold bconn bfirst test.exe" -getnotice=10981 -notice="$(cat "$work/notice")" -idle=0 &
engine=$!; pids+=($engine)
sleep 1.5
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)


# redsocks at its best for this test: splice on (no copy through user space), no logging;
# its UDP side (redudp) with the echo as its fixed destination.
cat > "$work/redsocks.conf" <<CONF
base { log_debug = off; log_info = off; log = "file:$work/redsocks.log"; daemon = off; redirector = iptables; rlimit_nofile = 8192; }
redsocks { local_ip = 127.0.0.1; local_port = 12345; ip = 10.200.1.2; port = 1080; type = socks5; splice = true; }
redudp { local_ip = 127.0.0.1; local_port = 10053; ip = 10.200.1.2; port = 1080; dest_ip = 10.200.2.2; dest_port = 7001; }
CONF
nsenter --net=/run/netns/$C sh -c '[ -z "$1" ] || echo $$ > "$1/cgroup.procs"; shift; exec "$@"' sh "$rsmemcg" \
  redsocks -c "$work/redsocks.conf" & redsocks=$!; pids+=($redsocks)
mkdir "$rsgroup"
rel=${rsgroup#/sys/fs/cgroup/}
inC nft -f - <<NFT
table ip nvbench_rs {
  chain out { type nat hook output priority -100; policy accept;
    socket cgroupv2 level 1 "$rel" meta l4proto tcp ip daddr 10.200.2.2 redirect to :12345
    socket cgroupv2 level 1 "$rel" meta l4proto udp ip daddr 10.200.2.2 udp dport 7001 redirect to :10053
  }
}
NFT
sleep 0.5
inRs() { inC sh -c 'echo $$ > "$1/cgroup.procs"; shift; exec "$@"' sh "$rsgroup" "$@"; }

# One figure of one way: prints the probe's number, or "x" when the run failed.
run_way() {
  local way=$1 mode=$2 name=$3; shift 3
  local out
  case $way in
    engine) out=$(inC "$work/func/$name" --wait-group kestrune- "$mode" "$@") ;;
    redsocks) out=$(inRs "$probe_bin" "$mode" "$@") ;;
    direct) out=$(inC "$probe_bin" "$mode" "$@" 10.200.1.2) ;;
    plain) out=$(inC "$probe_bin" "$mode" "$@") ;;
  esac || out=x
  echo "${out:-x}"
}
declare -A got
record() { got[$1]="${got[$1]:-} $2"; }
ways=(engine redsocks direct plain)
for ((r = 0; r < rounds; r++)); do
  order=("${ways[@]:r%4}" "${ways[@]:0:r%4}")
  echo "== round $((r + 1)) of $rounds: ${order[*]} (load $(cut -d' ' -f1 /proc/loadavg)) =="
  for way in "${order[@]}"; do
    case $way in engine) pid=$engine ;; redsocks) pid=$redsocks ;; *) pid= ;; esac
    [ -n "$pid" ] && before=$(ticks $pid)
    v=$(run_way $way send bsend 10.200.2.2 7100 "$mb"); record bulk_$way "$v"
    [ -n "$pid" ] && record cpu_$way "$(printf '%.2f' "$(echo "($(ticks $pid) - $before) / $hz * 1024 / $mb" | bc -l)")"
    record conn_$way "$(run_way $way conn-rate bconn 10.200.2.2 7000 500)"
    # redudp carries only UDP to the echo; the engine's kept socket and fresh sockets alike.
    record rtt_$way "$(run_way $way udp-rtt budp 10.200.2.2 7001 2000)"
    record first_$way "$(run_way $way udp-first bfirst 10.200.2.2 7001 100)"
  done
done

median() { tr ' ' '\n' | grep -v '^x\?$' | sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "x"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2] + v[NR/2+1]) / 2}'; }
spread() { tr ' ' '\n' | grep -v '^x\?$' | sort -g | awk 'NR == 1 {lo=$1} {hi=$1} END {if (NR) printf "%g-%g", lo, hi; else print "-"}'; }
fails() { tr ' ' '\n' | grep -c '^x$' || true; }
row() {  # figure key unit
  printf '%-44s' "$1"
  for way in "${ways[@]}"; do
    local vals=${got[$2_$way]:-}
    if [ -z "$vals" ]; then printf ' %-24s' "-"; continue; fi
    local m; m=$(echo $vals | median)
    local f; f=$(echo $vals | fails)
    printf ' %-24s' "$(printf '%s %s (%s)%s' "$m" "$3" "$(echo $vals | spread)" "$([ "$f" -gt 0 ] && echo " ${f}x failed")")"
  done
  echo
}

echo "== memory with 1,000 open TCP flows =="
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
settle() {  # waits until a process's descriptors stop growing
  local last=0 now
  for _ in $(seq 1 60); do
    now=$(ls /proc/$1/fd | wc -l)
    [ "$now" -eq "$last" ] && break
    last=$now; sleep 2
  done
}
rss_before=$(rss $engine)
mem() { [ -n "$2" ] && cat "$2/memory.$1" || echo 0; }
cg_before=$(mem usage_in_bytes $memcg); kmem_before=$(mem kmem.usage_in_bytes $memcg); tcpmem_before=$(mem kmem.tcp.usage_in_bytes $memcg)
nsenter --net=/run/netns/$C "$work/func/bhold" --wait-group kestrune- hold 10.200.2.2 7100 1000 > "$work/held" &
holder=$!; pids+=($holder)
for _ in $(seq 1 300); do grep -q held "$work/held" 2>/dev/null && break; sleep 0.1; done
settle $engine
rss_after=$(rss $engine)
cg_after=$(mem usage_in_bytes $memcg); kmem_after=$(mem kmem.usage_in_bytes $memcg); tcpmem_after=$(mem kmem.tcp.usage_in_bytes $memcg)
flows_fds=$(ls /proc/$engine/fd | wc -l)
kill $holder 2>/dev/null; wait $holder 2>/dev/null || true
rs_rss_before=$(rss $redsocks)
rs_cg_before=$(mem usage_in_bytes $rsmemcg); rs_kmem_before=$(mem kmem.usage_in_bytes $rsmemcg)
inRs "$probe_bin" hold 10.200.2.2 7100 1000 > "$work/held-rs" &
holder=$!; pids+=($holder)
for _ in $(seq 1 300); do grep -q held "$work/held-rs" 2>/dev/null && break; sleep 0.1; done
settle $redsocks
rs_rss_after=$(rss $redsocks)
rs_cg_after=$(mem usage_in_bytes $rsmemcg); rs_kmem_after=$(mem kmem.usage_in_bytes $rsmemcg)
rs_fds=$(ls /proc/$redsocks/fd | wc -l)
kill $holder 2>/dev/null

printf '\n%s rounds, %s MB per stream; median (lowest-highest) over the rounds\n\n' "$rounds" "$mb"
printf '%-44s %-24s %-24s %-24s %-24s\n' "figure" "engine" "redsocks" "SOCKS5 client direct" "no proxy"
row "TCP, one stream" bulk MB/s
row "short TCP flows one after another" conn /s
row "UDP round trip, kept socket (median of 2000)" rtt us
row "UDP first answer, fresh socket (median of 100)" first us
row "CPU per GB moved" cpu s
be=$(echo ${got[bulk_engine]} | median); bd=$(echo ${got[bulk_direct]} | median)
re=$(echo ${got[rtt_engine]} | median); rd=$(echo ${got[rtt_direct]} | median)
echo
printf '%-58s %s %%\n' "engine bulk TCP against the direct SOCKS5 client" "$(echo "100 * $be / $bd" | bc 2>/dev/null || echo x)"
printf '%-58s %s us\n' "UDP round trip the engine adds (kept socket)" "$(echo "$re - $rd" | bc 2>/dev/null || echo x)"
printf '%-58s %s KiB\n' "engine RSS before the flows (after the rounds)" "$rss_before"
printf '%-58s %s KiB\n' "engine memory per 1,000 TCP flows (resident)" "$((rss_after - rss_before))"
printf '%-58s %s KiB\n' "redsocks memory per 1,000 TCP flows (resident)" "$((rs_rss_after - rs_rss_before))"
if [ -n "$memcg" ]; then
  printf '%-58s %s KiB\n' "engine memory group per 1,000 TCP flows, all of it" "$(((cg_after - cg_before) / 1024))"
  printf '%-58s %s KiB\n' "  of which kernel objects (sockets, pipes, files)" "$(((kmem_after - kmem_before) / 1024))"
  printf '%-58s %s KiB\n' "  of which TCP socket buffers" "$(((tcpmem_after - tcpmem_before) / 1024))"
  printf '%-58s %s KiB\n' "redsocks memory group per 1,000 TCP flows, all of it" "$(((rs_cg_after - rs_cg_before) / 1024))"
  printf '%-58s %s KiB\n' "  of which kernel objects (sockets, pipes, files)" "$(((rs_kmem_after - rs_kmem_before) / 1024))"
else
  printf '%-58s %s\n' "engine kernel memory per 1,000 TCP flows" "not measured (no cgroup v1 memory controller)"
fi
printf '%-58s %s / %s\n' "descriptors with 1,000 open flows: engine / redsocks" "$flows_fds" "$rs_fds"
inC nft delete table ip nvbench_rs
