#!/usr/bin/env python3
# Routed programs coming and going, as in the hour's soak but in a minute: plays the client
# (starts the engine with routing, hands over lines on 127.0.10.x where nothing listens,
# queries every 4 s), keeps 8 short-lived routed programs (copies of /bin/sleep) running
# until N have started, and prints the resident memory of the engine and of its warden and
# the number of program sub-groups, after settling and at the end.
#   sudo unshare --net python3 proxyengine/tools/churn_client.py ENGINE N
# (a network namespace of its own, so the engine's table touches nothing else; unshare
# keeps /sys/fs/cgroup, which ip netns exec would hide). Copy the engine under another name
# first: a running client ends every "Kestrune" it sees.
import json, os, random, shutil, socket, subprocess, sys, tempfile, time, select
if len(sys.argv) != 3:
    sys.exit("usage: churn_client.py ENGINE N")
engine = os.path.abspath(sys.argv[1]); total = int(sys.argv[2])
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
work = tempfile.mkdtemp(prefix="kchurn-")
os.chmod(work, 0o700)
os.environ["XDG_RUNTIME_DIR"] = work
program = os.path.join(work, "kchurn.exe")
shutil.copy("/bin/sleep", program)
notice = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); notice.bind(("127.0.0.1", 0))
q = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); q.bind(("127.0.0.1", 0))
p = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); p.bind(("127.0.0.1", 0)); gport = p.getsockname()[1]; p.close()
args = [engine, "-app", " kchurn.exe", "-statistics= kchurn-none.exe", "-name", "demo_vip", "-passwd", "x",
        "-appnumb", "5", "-getnotice=%d" % gport, "-notice=%d" % notice.getsockname()[1], "-active=false",
        "-QuestioningMode=true", "-idle=0", "-scan=100"]
proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
def pump(t):
    end = time.time() + t
    while time.time() < end:
        r, _, _ = select.select([notice, q], [], [], max(0, end - time.time()))
        for s in r:
            data, addr = s.recvfrom(65536)
last_query = 0.0
def tick(t):
    global last_query
    if time.time() - last_query >= 4:
        q.sendto(b'{"code":5}', ("127.0.0.1", gport)); last_query = time.time()
    pump(t)
def rss(pid):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmRSS:"): return int(line.split()[1])
    except OSError: pass
    return 0
def warden():
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if int(open("/proc/%s/stat" % d).read().rsplit(")", 1)[1].split()[1]) == proc.pid: return int(d)
            except (OSError, IndexError, ValueError): pass
    return 0
def subgroups():
    own = open("/proc/%d/cgroup" % proc.pid).read().split("0::", 1)[1].split("\n")[0]
    root = "/sys/fs/cgroup/unified" if os.path.isdir("/sys/fs/cgroup/unified") else "/sys/fs/cgroup"
    base = root + own.rstrip("/")
    n = 0
    for g in os.listdir(base):
        if g.startswith("kestrune-"):
            n += sum(1 for s in os.listdir(os.path.join(base, g)) if s.startswith("p"))
    return n
pump(1.0)
lines = [{"ip": "127.0.10.%d" % (i + 1), "port": "1080", "city": "c", "isp": "i"} for i in range(50)]
q.sendto(json.dumps({"code": 6, "codestr": json.dumps(lines)}).encode(), ("127.0.0.1", gport))
for _ in range(3): tick(1.0)
def report(when):
    w = warden()
    print("%-8s engine %6d KiB, warden %6d KiB, program sub-groups %d" % (when, rss(proc.pid), rss(w), subgroups()), flush=True)
report("settled")
running, started, t0 = [], 0, time.time()
while started < total or running:
    running = [r for r in running if r.poll() is None]
    while started < total and len(running) < 8:
        running.append(subprocess.Popen([program, "%.2f" % random.uniform(0.3, 0.8)])); started += 1
    tick(0.05)
for _ in range(3): tick(1.0)
report("after %d programs (%.0f s)" % (total, time.time() - t0))
proc.terminate(); proc.wait()
subprocess.run([engine, "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
shutil.rmtree(work, ignore_errors=True)
