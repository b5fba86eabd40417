"""Terminal output throughput of a local tab through the WebSocket, next to
the same work on a bare pseudo-terminal (keystroke echo: terminal_echo.py).

Usage: PELORIX_BIN=build/pelorix-server /usr/bin/python3 bench/terminal_io.py [MiB]
The reference loops are Python too, so the client's own cost is on both
sides of each ratio. Goals: throughput >= 0.9x (1 client), >= 0.8x (10).
"""
import multiprocessing
import os
import pty
import queue
import select
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import websocket

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from conftest import Server  # noqa: E402

END = b"__BENCH_END__"
# Every wait here is bounded: a reader that hears nothing for this long, or
# one whose process has gone, fails its line with a message instead of
# holding the run.
IDLE = 30
# Seconds for a helper program (making the payload, the C++ reference loop).
HELPER_LIMIT = 600


def gather(procs, results, what):
    """One result per reader process, as each puts it on `results`; a
    process that ended without one fails the measurement."""
    got = []
    while len(got) < len(procs):
        try:
            got.append(results.get(timeout=1))
        except queue.Empty:
            if all(not p.is_alive() for p in procs) and results.empty():
                raise RuntimeError(f"{what}: {len(procs) - len(got)} of {len(procs)} readers ended without a result")
    for p in procs:
        p.join(timeout=IDLE)
    return got


def make_file(d, mib):
    path = os.path.join(d, "payload")
    subprocess.run(f"yes abcdefghijklmnopqrstuvwxyz | head -c {mib << 20} > {path}", shell=True, check=True,
                   timeout=HELPER_LIMIT)
    return path


def raw_pty_cat(path):
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("sh", ["sh", "-c", f"stty -echo; cat {path}; echo {END.decode()}"])
    t0, tail, total = time.perf_counter(), b"", 0
    while True:
        if not select.select([fd], [], [], IDLE)[0]:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            os.close(fd)
            raise RuntimeError(f"bare pty: no output for {IDLE} s")
        try:
            chunk = os.read(fd, 1 << 16)
        except OSError:
            break
        total += len(chunk)
        tail = (tail + chunk)[-64:]
        if END in tail:
            break
    dt = time.perf_counter() - t0
    os.waitpid(pid, 0)
    os.close(fd)
    return total / dt


def bare_pty_cat(path):
    """Bytes/s of the same cat read from a pty by a minimal C++ loop: the limit."""
    exe = Path(os.environ.get("PELORIX_BIN", "build/pelorix-server")).resolve().parent / "bench" / "bench_bare_pty"
    return float(subprocess.run([str(exe), path], capture_output=True, text=True, check=True,
                                timeout=HELPER_LIMIT).stdout)


def recv_until_end(ws):
    """The number of bytes received on `ws` up to and including the end marker."""
    tail, total = b"", 0
    while True:
        _, data = ws.recv_data()
        total += len(data)
        tail = (tail + data)[-64:]
        if END in tail:
            return total


def ws_reader(url, start, results):
    """One browser client: counts the bytes of its channel from `start` to the end marker."""
    try:
        ws = websocket.create_connection(url, timeout=IDLE)
        if not start.wait(timeout=IDLE * 2):
            raise RuntimeError("the tab was not started")
        t0 = time.perf_counter()
        total = recv_until_end(ws)
        results.put((total, time.perf_counter() - t0))
        ws.close()
    except Exception as e:  # a client the server cut off has no figure
        results.put((None, f"{type(e).__name__}: {e}"))


def tab_cat(server, session_id, path, clients=1):
    """Bytes/s of `cat path` in a new tab of the session, for the slowest of
    `clients` WebSocket clients. Each client is its own process, as browsers
    are, so the clients do not share one interpreter lock."""
    ctx = multiprocessing.get_context("fork")
    start, results = ctx.Event(), ctx.Queue()
    channels = [f"bench-{session_id}-{clients}-{i}" for i in range(clients)]
    procs = [ctx.Process(target=ws_reader, args=(server.ws_url(f"/ws/channel/{c}"), start, results))
             for c in channels]
    for p in procs:
        p.start()
    tab = None
    try:
        time.sleep(0.5)
        tab = server.call("terminal_attach", {"sessionId": session_id, "cols": 120, "rows": 40,
                                              "channel": channels[0], "clientId": "bench"})
        for i, c in enumerate(channels[1:], 1):
            server.call("terminal_attach_tab", {"tabId": tab, "channel": c, "clientId": f"c{i}", "replayBytes": 0})
        time.sleep(0.5)
        start.set()
        # The typed line is echoed before stty runs: split the marker in it.
        line = f"stty -echo; cat {path}; echo __BENCH_''END__\r"
        server.call("terminal_write", {"args": {"tabId": tab, "data": list(line.encode()), "clientId": "bench"}})
        got = gather(procs, results, f"cat to {clients} client(s)")
    finally:
        for p in procs:
            p.kill()
        if tab:
            server.call("terminal_close_tab", {"tabId": tab})
    failed = [why for total, why in got if total is None]
    if failed:
        raise RuntimeError(f"{len(failed)} of {clients} clients failed: {failed[0]}")
    return min(total / dt for total, dt in got)


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 64
    with tempfile.TemporaryDirectory() as d:
        path = make_file(d, mib)
        server = Server(d)
        try:
            sid = server.call("session_connect_local")["id"]
            for clients, goal in ((1, 0.9), (10, 0.8)):
                # Measured next to each other: the machine's load drifts.
                ref, limit = raw_pty_cat(path), bare_pty_cat(path)
                ours = tab_cat(server, sid, path, clients)
                print(f"cat {mib} MiB to {clients} client(s): {ours / 2**20:.1f} MiB/s per client   "
                      f"bare pty, C++ loop: {limit / 2**20:.1f} MiB/s   ratio: {ours / limit:.2f} (goal >= {goal})   "
                      f"bare pty, Python loop like the clients: {ref / 2**20:.1f} MiB/s   ratio: {ours / ref:.2f}")
        finally:
            server.stop()


if __name__ == "__main__":
    main()
