#!/usr/bin/env python3
# Where a process's memory lies, by mapped file: PSS, its anonymous part (heap, stacks, the
# copied pages of a library: relocations, .data, .bss) and its file part (the file's pages
# the process touched), from /proc/PID/smaps. Run by hand, as root or the process's user:
#   bench/smaps_map.py PID [--top N]
# Mappings without a file are grouped by their kind ([heap], [stack], anonymous).
import sys
from collections import defaultdict


def read(pid):
    groups = defaultdict(lambda: defaultdict(int))
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                path = head[5].strip() if len(head) > 5 else ""
                name = path if path else "(anonymous)"
                groups[name]["mappings"] += 1
                continue
            key, _, value = line.partition(":")
            if key in ("Rss", "Pss", "Anonymous", "Pss_Dirty", "Private_Dirty", "Swap", "SwapPss"):
                groups[name][key] += int(value.split()[0])
    return groups


def main():
    if len(sys.argv) < 2:
        print("usage: smaps_map.py PID [--top N]", file=sys.stderr)
        return 2
    pid = sys.argv[1]
    top = int(sys.argv[sys.argv.index("--top") + 1]) if "--top" in sys.argv else 40
    groups = read(pid)
    rows = sorted(groups.items(), key=lambda kv: -kv[1]["Pss"])
    total = defaultdict(int)
    for _, g in rows:
        for k, v in g.items():
            total[k] += v
    print(f"{'kB':>8} {'PSS':>8} {'anon':>8} {'file':>8} {'RSS':>8} {'pr.dirty':>8}  mapping")
    for name, g in rows[:top]:
        # The anonymous pages of a private mapping are the process's own (shared only with
        # a forked child that has not written them yet): their PSS is their size.
        anon = min(g["Anonymous"], g["Pss"])
        print(f"{'':>8} {g['Pss']:8d} {anon:8d} {g['Pss'] - anon:8d} {g['Rss']:8d} {g['Private_Dirty']:8d}  {name}")
    anon = sum(min(g["Anonymous"], g["Pss"]) for _, g in rows)
    files = sum(1 for name, _ in rows if name.startswith("/") and ".so" in name)
    print(f"{'total':>8} {total['Pss']:8d} {anon:8d} {total['Pss'] - anon:8d} {total['Rss']:8d} "
          f"{total['Private_Dirty']:8d}  ({len(rows)} groups, {files} shared objects)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
