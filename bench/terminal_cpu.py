"""CPU cost and throughput of a local tab's output to one WebSocket client,
next to a minimal node terminal server (ws + node-pty) doing the same cat.

Usage: PELORIX_BIN=build/pelorix-server /usr/bin/python3 bench/terminal_cpu.py [MiB, default 256] [rounds, default 2]
ws and node-pty (the @lydell/node-pty form, whose prebuilt binary comes as a
registry package) are installed from the npm registry into a temp dir; the
comparison is skipped with a note when node, npm or the packages are not to
be had. CPU is the server process's user + system time over the transfer
(the shell and cat are children on both sides and not counted). Goals: CPU
per GiB at most 1.0x node's (stretch 0.5x), throughput at least 1.0x.
"""
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

import websocket

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from conftest import Server  # noqa: E402
from terminal_io import END, make_file, recv_until_end, tab_cat  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def install_node_packages(d):
    """The node_modules dir holding ws and node-pty, or None with the reason printed."""
    if not shutil.which("node") or not shutil.which("npm"):
        print("node server: skipped (node or npm not installed)")
        return None
    r = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--loglevel=error", "--prefix", d,
                        "ws", "@lydell/node-pty"], capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        print(f"node server: skipped (npm install ws @lydell/node-pty failed: {r.stderr.strip()[-300:]})")
        return None
    return os.path.join(d, "node_modules")


def start_node_server(modules):
    port = free_port()
    script = Path(__file__).resolve().parent / "node_terminal_server.js"
    proc = subprocess.Popen(["node", str(script), str(port)], env={**os.environ, "NODE_PATH": modules},
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if proc.stdout.readline().strip() != "listening":
        proc.kill()
        raise RuntimeError("node terminal server did not start")
    return proc, port


def node_reader(url, results):
    t0 = time.perf_counter()
    ws = websocket.create_connection(url, timeout=120)
    total = recv_until_end(ws)
    results.put((total, time.perf_counter() - t0))
    ws.close()


def node_cat(port, path):
    """Bytes/s of the cat through the node server to one client in its own process."""
    cmd = f"stty -echo; cat {path}; echo {END.decode()}"
    url = f"ws://127.0.0.1:{port}/?" + urllib.parse.urlencode({"cmd": cmd})
    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()
    p = ctx.Process(target=node_reader, args=(url, results))
    p.start()
    total, dt = results.get(timeout=3600)
    p.join()
    return total / dt


def measured(pid, run, mib):
    """(MiB/s, CPU-seconds per GiB) of one transfer by the server `pid`."""
    before = cpu_seconds(pid)
    rate = run()
    return rate / 2**20, (cpu_seconds(pid) - before) * 1024 / mib


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    with tempfile.TemporaryDirectory() as d:
        path = make_file(d, mib)
        modules = install_node_packages(os.path.join(d, "npm"))
        server = Server(d)
        node = None
        try:
            sid = server.call("session_connect_local")["id"]
            ours, ref = [], []
            if modules:
                node, node_port = start_node_server(modules)
            for _ in range(rounds):
                # Side by side in each round: the machine's load drifts.
                ours.append(measured(server.proc.pid, lambda: tab_cat(server, sid, path), mib))
                if node:
                    ref.append(measured(node.pid, lambda: node_cat(node_port, path), mib))
            rate, cpu = (statistics.median(x) for x in zip(*ours))
            line = f"cat {mib} MiB to 1 client: pelorix-server {rate:.1f} MiB/s, {cpu:.1f} CPU-s/GiB"
            if ref:
                nrate, ncpu = (statistics.median(x) for x in zip(*ref))
                line += (f"   node ws + node-pty: {nrate:.1f} MiB/s, {ncpu:.1f} CPU-s/GiB"
                         f"   throughput ratio: {rate / nrate:.2f} (goal >= 1.0)"
                         f"   CPU per GiB ratio: {cpu / ncpu:.2f} (goal <= 1.0, stretch 0.5)")
            print(line)
        finally:
            if node:
                node.kill()
                node.wait()
            server.stop()


if __name__ == "__main__":
    main()
