"""CPU cost and throughput of a local tab's output to one WebSocket client,
next to a minimal node terminal server (ws + node-pty) doing the same cat.

Usage: PELORIX_BIN=build/pelorix-server /usr/bin/python3 bench/terminal_cpu.py [MiB, default 256] [rounds, default 2]
ws and node-pty (the @lydell/node-pty form, whose prebuilt binary comes as a
registry package) are installed from the npm registry into a temp dir; the
comparison is skipped with a note when node, npm or the packages are not to
be had. CPU is the server process's user + system time over the transfer
(the shell and cat are children on both sides and not counted). Goals: CPU
per GiB at most 1.0x node's (stretch 0.5x), throughput at least 1.0x.
PELORIX_BASE_BIN, when set, names other builds (say, the last commit's),
separated by ':', measured in the same rounds, so a change is judged side
by side.
"""
import multiprocessing
import os
import select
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
from terminal_io import END, IDLE, gather, make_file, recv_until_end, tab_cat  # noqa: E402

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
    ready = select.select([proc.stdout], [], [], IDLE)[0]
    if not ready or proc.stdout.readline().strip() != "listening":
        proc.kill()
        proc.wait()
        raise RuntimeError(f"node terminal server did not start within {IDLE} s")
    return proc, port


def node_reader(url, results):
    try:
        t0 = time.perf_counter()
        ws = websocket.create_connection(url, timeout=IDLE)
        total = recv_until_end(ws)
        results.put((total, time.perf_counter() - t0))
        ws.close()
    except Exception as e:  # the server closed early, or went quiet
        results.put((None, f"{type(e).__name__}: {e}"))


def node_cat(port, path):
    """Bytes/s of the cat through the node server to one client in its own process."""
    cmd = f"stty -echo; cat {path}; echo {END.decode()}"
    url = f"ws://127.0.0.1:{port}/?" + urllib.parse.urlencode({"cmd": cmd})
    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()
    p = ctx.Process(target=node_reader, args=(url, results))
    p.start()
    try:
        [(total, dt)] = gather([p], results, "node server cat")
    finally:
        p.kill()
    if total is None:
        raise RuntimeError(f"node server cat: {dt}")
    return total / dt


class BuildServer(Server):
    """Our server from another build than PELORIX_BIN."""

    def __init__(self, tmp, binary, env):
        self.binary = binary
        super().__init__(tmp, env=env)

    def command(self):
        return [self.binary] + super().command()[1:]


def measured(pid, run, mib):
    """(MiB/s, CPU-seconds per GiB) of one transfer by the server `pid`."""
    before = cpu_seconds(pid)
    rate = run()
    return rate / 2**20, (cpu_seconds(pid) - before) * 1024 / mib


def ratios(rate, cpu, ref):
    nrate, ncpu = ref
    return (f"   throughput ratio: {rate / nrate:.2f} (goal >= 1.0)"
            f"   CPU per GiB ratio: {cpu / ncpu:.2f} (goal <= 1.0, stretch 0.5)")


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    bases = [b for b in os.environ.get("PELORIX_BASE_BIN", "").split(":") if b]
    with tempfile.TemporaryDirectory() as d:
        path = make_file(d, mib)
        modules = install_node_packages(os.path.join(d, "npm"))
        servers, node = [], None
        try:
            # (label, pid, transfer) of each side, all measured in every round.
            sides = []
            builds = [("pelorix-server", None)] + [(f"base build {b}", b) for b in bases]
            # The node server runs its cat under sh; a tab's shell is $SHELL,
            # whose start-up files (seconds of them for some login shells)
            # would otherwise be timed as if they were output.
            env = {"SHELL": "/bin/sh"}
            for label, binary in builds:
                tmp = os.path.join(d, f"server{len(servers)}")
                os.mkdir(tmp)
                server = BuildServer(tmp, binary, env) if binary else Server(tmp, env=env)
                servers.append(server)
                sid = server.call("session_connect_local")["id"]
                sides.append((label, server.proc.pid,
                              lambda server=server, sid=sid: tab_cat(server, sid, path)))
            if modules:
                node, node_port = start_node_server(modules)
                sides.append(("node ws + node-pty", node.pid, lambda: node_cat(node_port, path)))
            figures = {label: [] for label, _, _ in sides}
            failed = set()
            for _ in range(rounds):
                # Side by side in each round: the machine's load drifts.
                for label, pid, run in sides:
                    if label in failed:
                        continue
                    try:
                        figures[label].append(measured(pid, run, mib))
                    except RuntimeError as e:
                        # A side that fails loses its line, not the others'.
                        print(f"cat {mib} MiB to 1 client: {label} failed: {e}")
                        failed.add(label)
            medians = {label: tuple(statistics.median(x) for x in zip(*f))
                       for label, f in figures.items() if label not in failed}
            ref = medians.get("node ws + node-pty")
            for label, (rate, cpu) in medians.items():
                line = f"cat {mib} MiB to 1 client: {label} {rate:.1f} MiB/s, {cpu:.1f} CPU-s/GiB"
                if ref and label != "node ws + node-pty":
                    line += ratios(rate, cpu, ref)
                print(line)
            if "pelorix-server" not in medians:
                return
            rate, cpu = medians["pelorix-server"]
            for b in bases:
                if f"base build {b}" not in medians:
                    continue
                brate, bcpu = medians[f"base build {b}"]
                print(f"against base build {b}: throughput {rate / brate:.2f}x, CPU per GiB {cpu / bcpu:.2f}x"
                      f" (medians of {rounds} rounds)")
        finally:
            if node:
                node.kill()
                node.wait()
            for server in servers:
                server.stop()


if __name__ == "__main__":
    main()
