"""Resident memory of an idle server: a fresh data directory, started and
ready, nothing asked of it.

Usage: PELORIX_BIN=build/pelorix-server /usr/bin/python3 bench/idle_rss.py
Prints VmRSS after start-up has settled, with the default log filter and
with logging off, and what the first is made of.
"""
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from conftest import Server  # noqa: E402
from terminal_memory import vm_rss_kib  # noqa: E402

GOAL_MIB = 15


ARENA = 64 << 20  # a malloc arena's heap reservation (64-bit glibc)
STACK = 8 << 20   # a thread's stack (the default 8 MiB limit)


def mappings(pid):
    """Every mapping as (start, end, perms, name, Rss KiB)."""
    out = []
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and not head[0].endswith(":"):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                out.append([lo, hi, head[1], head[5] if len(head) > 5 else "", 0])
            elif head[0] == "Rss:":
                out[-1][4] = int(head[1])
    return out


def breakdown(pid):
    """Resident KiB by kind: the main heap, the other threads' malloc
    arenas, thread stacks, other anonymous memory, the executable and the
    shared libraries. Arenas and stacks are told apart by their shape: an
    arena is a 64 MiB reservation whose used part is readable, a stack an
    8 MiB mapping right above a guard page."""
    maps = mappings(pid)
    exe = os.path.realpath(f"/proc/{pid}/exe")
    kinds = {}
    for i, (lo, hi, perms, name, rss) in enumerate(maps):
        nxt = maps[i + 1] if i + 1 < len(maps) else None
        prev = maps[i - 1] if i > 0 else None
        if name == "[heap]":
            kind = "heap"
        elif name == exe:
            kind = "executable"
        elif name.startswith("/"):
            kind = "libraries"
        elif name:
            kind = name
        elif perms.startswith("rw") and nxt and not nxt[3] and nxt[0] == hi and nxt[1] - lo == ARENA:
            kind = "malloc arenas"
        elif perms.startswith("rw") and prev and not prev[3] and prev[1] == lo and prev[2].startswith("---") \
                and abs(hi - lo - STACK) <= 64 << 10:
            kind = "thread stacks"
        else:
            kind = "other anonymous"
        kinds[kind] = kinds.get(kind, 0) + rss
    return sorted(((k, n) for n, k in kinds.items() if k), reverse=True)


def idle_rss(env):
    with tempfile.TemporaryDirectory() as tmp:
        s = Server(tmp, env=env)
        try:
            s.healthz()
            time.sleep(1.0)  # start-up's last log lines and pool threads settle
            return vm_rss_kib(s.proc.pid), breakdown(s.proc.pid), len(os.listdir(f"/proc/{s.proc.pid}/task"))
        finally:
            s.stop()


def main():
    rss, kinds, threads = idle_rss({})
    off, _, _ = idle_rss({"PELORIX_LOG": "off"})
    verdict = "ok" if rss < GOAL_MIB * 1024 else "OVER"
    print(f"idle RSS: {rss / 1024:.1f} MiB (PELORIX_LOG=off: {off / 1024:.1f} MiB)   goal < {GOAL_MIB} MiB: {verdict}")
    print(f"  {threads} threads; MiB by kind: " + ", ".join(f"{n} {k / 1024:.1f}" for k, n in kinds))


if __name__ == "__main__":
    main()
