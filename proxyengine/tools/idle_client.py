#!/usr/bin/env python3
# The engine at rest: plays the client (binds the notice port, starts the engine with the
# client's arguments, hands over N lines on 127.0.10.x where nothing listens, queries every
# 4 s, says yes to count questions) and prints the engine's CPU (utime+stime from
# /proc/PID/stat) and context switches over a window, in total and per thread.
#   idle_client.py ENGINE LINES SECONDS [extra engine arguments, e.g. -route=false]
# ROUTED names the routed (and counted) program (default kidle-none.exe, which nothing runs).
# Copy the engine under another name first: a running client ends every "Kestrune" it sees.
import json, os, socket, subprocess, sys, time, select
if len(sys.argv) < 4:
    sys.exit("usage: idle_client.py ENGINE LINES SECONDS [engine arguments]")
engine = sys.argv[1]; nlines = int(sys.argv[2]); window = float(sys.argv[3]); extra = sys.argv[4:]
notice = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); notice.bind(("127.0.0.1", 0))
q = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); q.bind(("127.0.0.1", 0))
p = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); p.bind(("127.0.0.1", 0)); gport = p.getsockname()[1]; p.close()
name = os.environ.get("ROUTED", "kidle-none.exe")
args = [engine, "-app", " " + name, "-statistics= " + name, "-changeip=false", "-name", "demo_vip", "-passwd", "x",
        "-appnumb", "5", "-getnotice=%d" % gport, "-notice=%d" % notice.getsockname()[1], "-active=false",
        "-QuestioningMode=true"] + extra
proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
def cpu():
    f = open("/proc/%d/stat" % proc.pid).read().rsplit(")", 1)[1].split()
    return int(f[11]) + int(f[12])
def pump(t):
    end = time.time() + t
    while time.time() < end:
        r, _, _ = select.select([notice, q], [], [], max(0, end - time.time()))
        for s in r:
            data, addr = s.recvfrom(65536)
            if s is notice:
                m = json.loads(data) if data.startswith(b"{") else {}
                if m.get("state") == 7: notice.sendto(b"true", addr)
                print("state", data.decode(), file=sys.stderr)
pump(1.0)
lines = [{"ip": "127.0.10.%d" % (i + 1), "port": "1080", "city": "c", "isp": "i"} for i in range(nlines)]
q.sendto(json.dumps({"code": 6, "codestr": json.dumps(lines)}).encode(), ("127.0.0.1", gport))
def query():
    q.sendto(b'{"code":5}', ("127.0.0.1", gport))
    pump(4.0)
for _ in range(3): query()   # settle
print("engine pid", proc.pid, file=sys.stderr, flush=True)
if os.environ.get("PIDFILE"): open(os.environ["PIDFILE"], "w").write(str(proc.pid))
def switches():
    total = 0
    for t in os.listdir("/proc/%d/task" % proc.pid):
        try:
            for line in open("/proc/%d/task/%s/status" % (proc.pid, t)):
                if "ctxt_switches" in line: total += int(line.split()[1])
        except OSError: pass
    return total
def threads():
    out = {}
    for t in os.listdir("/proc/%d/task" % proc.pid):
        try:
            f = open("/proc/%d/task/%s/stat" % (proc.pid, t)).read().rsplit(")", 1)[1].split()
            st = {l.split(":")[0]: int(l.split()[1]) for l in open("/proc/%d/task/%s/status" % (proc.pid, t)) if "ctxt_switches" in l}
            out[int(t)] = (int(f[11]) + int(f[12]), sum(st.values()))
        except OSError: pass
    return out
th0 = threads(); s0 = switches(); c0 = cpu(); t0 = time.time()
while time.time() - t0 < window: query()
c1 = cpu(); t1 = time.time(); s1 = switches(); th1 = threads()
hz = os.sysconf("SC_CLK_TCK")
print("engine CPU %.3f s over %.1f s = %.3f %% of a core" % ((c1 - c0) / hz, t1 - t0, 100.0 * (c1 - c0) / hz / (t1 - t0)), "; context switches %.2f/s" % ((s1 - s0) / (t1 - t0)))
for t in sorted(th1):
    if t in th0: print("  thread %d: %d ticks, %.2f switches/s" % (t, th1[t][0] - th0[t][0], (th1[t][1] - th0[t][1]) / (t1 - t0)))
proc.terminate(); proc.wait()
subprocess.run([engine, "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
