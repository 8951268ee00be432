#!/usr/bin/env bash
# Routing figures of the engine (Kestrune) on a namespace topology of its own:
#   client 10.200.1.1 -- line 10.200.1.2 (danted, no authentication) -- far side 10.200.2.2
# TCP throughput of one routed stream through the engine + danted, through redsocks + danted
# (the usual Linux transparent redirector) and from a SOCKS5 client talking to danted
# directly; the UDP round trip the engine adds; engine memory per 1,000 open TCP flows (its
# resident memory, and where the cgroup v1 memory controller is mounted, everything charged
# to the engine's own memory group: the kernel's socket, pipe and file objects and socket
# buffers included); and engine CPU per gigabyte moved. The engine's log is left in
# /tmp/kestrune-bench-last.log. Needs root and a build with Kestrune and kestrune_probe:
#   sudo bench/routing_bench.sh [build-dir] [megabytes]
set -euo pipefail
build=${1:-build}
mb=${2:-1024}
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
memcg=
[ -d /sys/fs/cgroup/memory ] && memcg=/sys/fs/cgroup/memory/nvbench-eng$t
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
  [ -d "$rsgroup" ] && { for p in $(cat "$rsgroup/cgroup.procs"); do echo "$p" > "$cg/cgroup.procs"; done; rmdir "$rsgroup"; }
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
for n in bsend budp bhold; do cp "$probe_bin" "$work/func/$n"; done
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
if [ -n "$memcg" ] && mkdir "$memcg" 2>/dev/null; then
  # TCP buffer memory is counted in a v1 group only once it has a limit.
  echo 1099511627776 > "$memcg/memory.kmem.tcp.limit_in_bytes" 2>/dev/null
else
  memcg=
fi
nsenter --net=/run/netns/$C sh -c '[ -z "$1" ] || echo $$ > "$1/cgroup.procs"; shift; exec "$@"' sh "$memcg" \
  "$work/func/Kestrune" -app "bsend budp bhold test.exe" -getnotice=10981 -notice="$(cat "$work/notice")" -idle=0 &
engine=$!; pids+=($engine)
sleep 1.5
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

echo "== TCP throughput, one stream of $mb MB to 10.200.2.2 =="
before=$(ticks $engine)
engine_mbs=$(inC "$work/func/bsend" --wait-group kestrune- send 10.200.2.2 7100 "$mb")
after=$(ticks $engine)
cpu_per_gb=$(echo "($after - $before) / $hz * 1024 / $mb" | bc -l)
direct_mbs=$(inC "$probe_bin" send 10.200.2.2 7100 "$mb" 10.200.1.2)
plain_mbs=$(inC "$probe_bin" send 10.200.2.2 7100 "$mb")

# redsocks with the same diversion idea: the program's group, redirected to redsocks.
cat > "$work/redsocks.conf" <<CONF
base { log_debug = off; log_info = off; log = "file:$work/redsocks.log"; daemon = off; redirector = iptables; }
redsocks { local_ip = 127.0.0.1; local_port = 12345; ip = 10.200.1.2; port = 1080; type = socks5; }
CONF
nsenter --net=/run/netns/$C redsocks -c "$work/redsocks.conf" & redsocks=$!; pids+=($redsocks)
mkdir "$rsgroup"
rel=${rsgroup#/sys/fs/cgroup/}
inC nft -f - <<NFT
table ip nvbench_rs {
  chain out { type nat hook output priority -100; policy accept;
    socket cgroupv2 level 1 "$rel" meta l4proto tcp ip daddr 10.200.2.2 redirect to :12345
  }
}
NFT
sleep 0.5
rs_before=$(ticks $redsocks)
redsocks_mbs=$(inC sh -c "echo \$\$ > $rsgroup/cgroup.procs; exec $probe_bin send 10.200.2.2 7100 $mb")
rs_after=$(ticks $redsocks)
rs_cpu_per_gb=$(echo "($rs_after - $rs_before) / $hz * 1024 / $mb" | bc -l)
inC nft delete table ip nvbench_rs

echo "== UDP round trip to the echo on 10.200.2.2 (median of 2000) =="
engine_rtt=$(inC "$work/func/budp" --wait-group kestrune- udp-rtt 10.200.2.2 7001 2000)
direct_rtt=$(inC "$probe_bin" udp-rtt 10.200.2.2 7001 2000 10.200.1.2)
plain_rtt=$(inC "$probe_bin" udp-rtt 10.200.2.2 7001 2000)

echo "== engine memory with 1,000 open routed TCP flows =="
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
rss_before=$(rss $engine)
mem() { [ -n "$memcg" ] && cat "$memcg/memory.$1" || echo 0; }
cg_before=$(mem usage_in_bytes); kmem_before=$(mem kmem.usage_in_bytes); tcpmem_before=$(mem kmem.tcp.usage_in_bytes)
nsenter --net=/run/netns/$C "$work/func/bhold" --wait-group kestrune- hold 10.200.2.2 7100 1000 > "$work/held" &
pids+=($!)
for _ in $(seq 1 300); do grep -q held "$work/held" 2>/dev/null && break; sleep 0.1; done
# The program's connections are up before the engine has carried them all through the
# line: wait until its descriptors stop growing.
last=0
for _ in $(seq 1 60); do
  now=$(ls /proc/$engine/fd | wc -l)
  [ "$now" -eq "$last" ] && break
  last=$now; sleep 2
done
rss_after=$(rss $engine)
cg_after=$(mem usage_in_bytes); kmem_after=$(mem kmem.usage_in_bytes); tcpmem_after=$(mem kmem.tcp.usage_in_bytes)
flows_fds=$(ls /proc/$engine/fd | wc -l)

printf '\n%-58s %s\n' "figure" "value"
printf '%-58s %s MB/s\n' "TCP, engine + danted" "$engine_mbs"
printf '%-58s %s MB/s\n' "TCP, redsocks + danted" "$redsocks_mbs"
printf '%-58s %s MB/s\n' "TCP, SOCKS5 client straight to danted" "$direct_mbs"
printf '%-58s %s MB/s\n' "TCP, no proxy at all (reference)" "$plain_mbs"
printf '%-58s %.2f s\n' "engine CPU per GB moved" "$cpu_per_gb"
printf '%-58s %.2f s\n' "redsocks CPU per GB moved" "$rs_cpu_per_gb"
printf '%-58s %s us\n' "UDP RTT median, engine + danted" "$engine_rtt"
printf '%-58s %s us\n' "UDP RTT median, SOCKS5 UDP client straight to danted" "$direct_rtt"
printf '%-58s %s us\n' "UDP RTT median, no proxy (reference)" "$plain_rtt"
printf '%-58s %s us\n' "UDP RTT the engine adds" "$((engine_rtt - direct_rtt))"
printf '%-58s %s KiB\n' "engine RSS, idle" "$rss_before"
printf '%-58s %s KiB\n' "engine RSS with 1,000 open flows" "$rss_after"
printf '%-58s %s KiB\n' "engine memory per 1,000 TCP flows" "$((rss_after - rss_before))"
if [ -n "$memcg" ]; then
  printf '%-58s %s KiB\n' "engine memory group per 1,000 TCP flows, all of it" "$(((cg_after - cg_before) / 1024))"
  printf '%-58s %s KiB\n' "  of which kernel objects (sockets, pipes, files)" "$(((kmem_after - kmem_before) / 1024))"
  printf '%-58s %s KiB\n' "  of which TCP socket buffers" "$(((tcpmem_after - tcpmem_before) / 1024))"
else
  printf '%-58s %s\n' "engine kernel memory per 1,000 TCP flows" "not measured (no cgroup v1 memory controller)"
fi
printf '%-58s %s\n' "engine descriptors with 1,000 open flows" "$flows_fds"
