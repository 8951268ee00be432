#!/usr/bin/env bash
# Memory of the client around the pay page: proportional set size (PSS, from
# /proc/PID/smaps_rollup) summed over the client and all its descendants (the engine, the
# pay page's helper program norvela-payview and the web engine's processes under it), at
# three moments of one run under Xvfb against the development service:
#   (a) signed in (demo_vip, through the saved account), pay page never shown, idle;
#   (b) pay page shown and loaded;
#   (c) some time after the pay page was left (the helper is ended 60 s after).
#
#   bench/pay_memory.sh [build folder]        # default: build; needs norvela, norvela-payview, norvela-devservice
#   IDLE_SECONDS=60 LEFT_SECONDS=75 bench/pay_memory.sh build
#
# The service listens on 127.0.0.1:18080 (the build's default) inside a network namespace
# of its own, so the run never meets another service on that port; a process namespace of
# its own keeps the engine's process reports to this run's programs (another run's
# programs under routed names would raise the purchase tip). The client runs from a
# copy of its program folder in a temporary folder, which holds its settings file (the
# saved account that signs in by itself) and logs. Clicks are X events sent to the
# window's side bar. Screenshots of the three moments go to the temporary folder (printed).
set -euo pipefail

if [ "${PAY_MEMORY_INNER:-}" = "" ]; then
  build=$(cd "${1:-build}" && pwd)
  for f in bin/norvela bin/norvela-payview bin/norvela-devservice bin/tovasker bin/func/Kestrune; do
    [ -e "$build/$f" ] || { echo "pay_memory: $build/$f missing (nice ninja -C $build norvela norvela-payview norvela-devservice Kestrune)" >&2; exit 2; }
  done
  ns=(unshare -n -p -f --mount-proc)
  [ "$(id -u)" -eq 0 ] || ns=(unshare -r -n -p -f --mount-proc)
  export PAY_MEMORY_INNER=1 PAY_MEMORY_BUILD=$build
  # xvfb-run is not the namespace's first process: that one receives no signal it has no
  # handler for, and xvfb-run waits for the server's signal.
  exec "${ns[@]}" bash -c 'xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0"; status=$?; kill -- -1 2>/dev/null; exit $status' "$0"
fi

build=$PAY_MEMORY_BUILD
idle=${IDLE_SECONDS:-60}
left=${LEFT_SECONDS:-75}
ip link set lo up
work=$(mktemp -d /tmp/pay_memory.XXXXXX)
echo "pay_memory: work folder $work"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT

# Plain listeners on the demo lines (as scripts/run.sh without danted), so the engine's
# health checks find them.
"$build/bin/norvela-devservice" --port 18080 --db "$work/devservice.sqlite" --line-listeners > "$work/devservice.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q "listening on" "$work/devservice.log" 2>/dev/null && break
  sleep 0.1
done

prog=$work/program
mkdir -p "$prog" "$work/run"
chmod 700 "$work/run"
# Run as root, the client starts the helper only as the desktop user who invoked it: here
# an unprivileged one, as if through sudo, who must reach the program folder.
if [ "$(id -u)" = 0 ] && [ -z "${SUDO_UID:-}${PKEXEC_UID:-}" ]; then
  export SUDO_UID=65534 SUDO_GID=65534
fi
chmod 755 "$work" "$prog"
cp "$build/bin/norvela" "$build/bin/norvela-payview" "$prog/"
cp -R "$build/bin/tovasker" "$prog/"
cp -R "$build/bin/func" "$prog/"
key=$(sed -n 's/^NORVELA_SCRAMBLE_KEY:STRING=//p' "$build/CMakeCache.txt")
# The saved account, scrambled as the client stores it.
python3 - "$key" "Nv-vip-2026" > "$work/passwd" <<'PY'
import base64, hashlib, random, sys, time
key, plain = sys.argv[1], sys.argv[2]
def xor(a, b): return bytes(x ^ b[i % len(b)] for i, x in enumerate(a))
stamp = str(int(time.time()) * 1000 + 600000).encode()
rnd = bytes(32 + random.randrange(90) for _ in range(13))
h = hashlib.md5(stamp + rnd + key.encode()).hexdigest().encode()
out = xor(base64.b64encode(plain.encode()), h) + xor(stamp, rnd) + xor(rnd, key.encode())
print(base64.b64encode(out).decode())
PY
printf 'connect_mode 0\nsavepass 1\nusername demo_vip\npasswd %s\nfirsttime 1\n' "$(cat "$work/passwd")" > "$prog/tovasker.ini"

# A session of its own: in this namespace the run's shell was ended by a SIGTERM to its
# process group once the web engine had started (seen here).
# From its own folder, where it keeps the region choice "sp.bi" (the current folder).
(cd "$prog" && XDG_RUNTIME_DIR=$work/run exec setsid "$prog/norvela" > "$work/client.log" 2>&1) &
client=$!
pids+=($client)

tree() {  # the client and every descendant
  local all=" $1 " grew=1
  while [ $grew -eq 1 ]; do
    grew=0
    for stat in /proc/[0-9]*/stat; do
      local pid=${stat#/proc/}; pid=${pid%/stat}
      local ppid
      ppid=$(awk '{ sub(/^.*\) /, ""); print $2 }' "$stat" 2>/dev/null) || continue
      if [[ "$all" == *" $ppid "* && "$all" != *" $pid "* ]]; then all="$all$pid "; grew=1; fi
    done
  done
  echo $all
}
pss() {  # label: prints each process and the sum (MB): PSS and its anonymous part
  local total=0 totalAnon=0
  echo "== $1"
  for pid in $(tree $client); do
    local kb anon
    read -r kb anon < <(awk '/^Pss:/ { p = $2 } /^Pss_Anon:/ { a = $2 } END { print p, a }' /proc/$pid/smaps_rollup 2>/dev/null) || continue
    [ -n "$kb" ] || continue
    total=$((total + kb)); totalAnon=$((totalAnon + ${anon:-0}))
    printf '   %7.1f MB (anon %5.1f)  %s %s\n' "$(awk -v k="$kb" 'BEGIN { print k / 1024 }')" "$(awk -v k="${anon:-0}" 'BEGIN { print k / 1024 }')" "$pid" "$(tr '\0' ' ' < /proc/$pid/cmdline | cut -c1-90)"
  done
  printf '   %7.1f MB (anon %5.1f)  whole tree\n' "$(awk -v k="$total" 'BEGIN { print k / 1024 }')" "$(awk -v k="$totalAnon" 'BEGIN { print k / 1024 }')"
  echo "$1 $total $totalAnon" >> "$work/figures"
}
# The client itself never maps the web engine; its helper does.
webengine_mapped() { grep -c -i webengine /proc/$client/maps || true; }
helpers() {  # pay helpers and web-engine processes in the tree
  local n=0
  for pid in $(tree $client); do
    case "$(readlink /proc/$pid/exe 2>/dev/null)" in */norvela-payview|*/QtWebEngineProcess) n=$((n + 1)) ;; esac
  done
  echo $n
}
shot() { import -window root "$work/$1.png" 2>/dev/null && echo "   screenshot $work/$1.png"; }
# Clicks at (x, y) of the client's main window (the top-level window of 960 x 600).
click() {
  python3 - "$1" "$2" <<'PY'
import ctypes, sys, time
x11 = ctypes.cdll.LoadLibrary("libX11.so.6"); xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
d = ctypes.c_void_p(x11.XOpenDisplay(None))
root = x11.XDefaultRootWindow(d)
r, p, kids, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
x11.XQueryTree(d, ctypes.c_ulong(root), ctypes.byref(r), ctypes.byref(p), ctypes.byref(kids), ctypes.byref(n))
class Attr(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]
for i in range(n.value):
    a = Attr()
    x11.XGetWindowAttributes(d, ctypes.c_ulong(kids[i]), ctypes.byref(a))
    if a.map_state == 2 and a.width == 960 and a.height == 600:
        # A tip left open (the stand-in engine's, say) is closed first: it is modal.
        esc = x11.XKeysymToKeycode(d, ctypes.c_ulong(0xff1b))
        xtst.XTestFakeKeyEvent(d, esc, 1, 0)
        xtst.XTestFakeKeyEvent(d, esc, 0, 0)
        x11.XSync(d, 0)
        time.sleep(0.3)
        x, y = a.x + int(sys.argv[1]), a.y + int(sys.argv[2])
        for step in (lambda: xtst.XTestFakeMotionEvent(d, -1, x, y, 0), lambda: xtst.XTestFakeButtonEvent(d, 1, 1, 0),
                     lambda: xtst.XTestFakeButtonEvent(d, 1, 0, 0)):
            step()
            x11.XSync(d, 0)
            time.sleep(0.3)
        x11.XCloseDisplay(d)
        sys.exit(0)
sys.exit("pay_memory: no main window of 960 x 600 on the display")
PY
}

# Start-up, the loader and the automatic sign-in of the saved account take a few seconds;
# the screenshot of (a) shows that it signed in.
sleep 10
sleep "$idle"
echo "(a) signed in, pay page never shown, idle $idle s; web-engine mappings in the client: $(webengine_mapped), pay helper processes: $(helpers)"
pss "a-signed-in-idle"
shot a-signed-in

click 100 388  # the side bar's pay button (充值中心)
# The helper and the web engine's processes start within seconds; the page comes from loopback.
for _ in $(seq 100); do
  [ "$(helpers)" -gt 1 ] && break
  sleep 0.2
done
sleep 15
echo "(b) pay page shown and loaded; web-engine mappings in the client: $(webengine_mapped), pay helper processes: $(helpers)"
pss "b-pay-page-shown"
shot b-pay-page

click 100 256  # the side bar's home button
sleep "$left"
echo "(c) $left s after leaving the pay page; web-engine mappings in the client: $(webengine_mapped), pay helper processes: $(helpers)"
pss "c-pay-page-left"
shot c-left
echo "figures (kB): $(tr '\n' ' ' < "$work/figures")"
