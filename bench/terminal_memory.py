"""Server memory with many idle local tabs, each holding 1 MiB of replay.

Usage: PELORIX_BIN=build/pelorix-server /usr/bin/python3 bench/terminal_memory.py [tabs, default 1000]
Each tab is opened over /rpc (session_connect_local, terminal_attach), its
channel is detached, and its shell prints 1 MiB. Once every tab has all of
it and the server is idle, VmRSS is read from /proc/PID/status.
"""
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from conftest import Server  # noqa: E402

FILL = 1 << 20
MARK = "__FILLED__"


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def wait_idle(pid):
    """Until the server used under 2% of a core over a second."""
    for _ in range(120):
        before = cpu_ticks(pid)
        time.sleep(1)
        if cpu_ticks(pid) - before < 2:
            return


def open_filled_tab(server, session_id, i):
    channel = f"mem-{i}"
    tab = server.call("terminal_attach", {"sessionId": session_id, "cols": 120, "rows": 40,
                                          "channel": channel, "clientId": "bench"})
    server.call("terminal_detach", {"tabId": tab, "channelId": channel})
    server.call("terminal_claim", {"tabId": tab, "clientId": "bench"})
    # The typed line is echoed before stty runs: split the marker in it.
    line = f"stty -echo; yes abcdefghijklmnopqrstuvwxyz | head -c {FILL}; echo __FI''LLED__\r"
    server.call("terminal_write", {"args": {"tabId": tab, "data": list(line.encode()), "clientId": "bench"}})
    return tab


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    with tempfile.TemporaryDirectory() as d:
        # A plain sh with no start-up files: a login shell's rc files run a
        # thousand times would measure them, not the server.
        server = Server(d, env={"SHELL": "/bin/sh", "HOME": d, "ENV": ""})
        try:
            session_id = server.call("session_connect_local")["id"]
            wait_idle(server.proc.pid)
            before = vm_rss_kib(server.proc.pid)
            tabs = [open_filled_tab(server, session_id, i) for i in range(count)]
            for tab in tabs:
                while MARK not in server.call("terminal_dump", {"tabId": tab, "maxBytes": 64}):
                    time.sleep(0.2)
            wait_idle(server.proc.pid)
            rss = vm_rss_kib(server.proc.pid)
            per_tab = (rss - before) / count / 1024
            replay = FILL / 2**20
            print(f"{count} idle local tabs, 1 MiB of replay each: RSS {rss / 1024:.0f} MiB "
                  f"({before / 1024:.0f} MiB before the tabs), {per_tab:.2f} MiB per tab   "
                  f"replay held: {count * replay:.0f} MiB ({replay:.2f} MiB per tab)   "
                  f"beyond the replay: {per_tab - replay:.2f} MiB per tab (goal <= 0.25)")
        finally:
            server.stop()


if __name__ == "__main__":
    main()
