"""Keystroke echo of a local tab: a key sent as terminal_write over one
kept-alive /rpc connection, its echo read from the tab's WebSocket, next to
the same key through a minimal node terminal server (ws + node-pty), where
key and echo share one WebSocket.

Each side sends its key as bytes made once (the HTTP request; the masked
WebSocket frame) in one write: forming a request with http.client costs this
Python client about 35 us, a frame about 4 us, and only the servers are
measured here, as a browser forms both in native code.

Usage: PELORIX_BIN=build/pelorix-server /usr/bin/python3 bench/terminal_echo.py [turns, default 6]
Both sides run `cat` on a pseudo-terminal, whose line discipline echoes the
key. A key is timed from its send to its echo; the /rpc reply is read after
the echo and before the next key. The sides take turns of KEYS keys each,
in an order that turns round each turn, so a change in the machine's load
reaches both. Goals: p50 and p99 at most
1.0x the node server's. Reference lines: a no-op /rpc round trip
(app_platform) on the same connection, which is the floor of the /rpc path,
the echo of a bare pty to a Python loop, and a bare two-thread relay
(bench_bare_echo_relay) that carries the key and the echo as a tab does, on
two connections, doing nothing but their system calls: the floor of the
path's shape, measured in the same turns. PELORIX_BASE_BIN, when set,
names other builds (separated by ':') measured in the same turns.
"""
import json
import os
import pty
import re
import select
import socket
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
from terminal_cpu import BuildServer, install_node_packages, start_node_server  # noqa: E402
from terminal_io import IDLE  # noqa: E402

# Keys per turn. A canonical-mode line holds 4095 bytes; each side's tab
# takes at most turns * KEYS of them on one line.
KEYS = 50
KEY = b"x"


def drain(ws):
    """Reads what the shell printed at start until it is quiet."""
    ws.settimeout(0.3)
    try:
        while True:
            ws.recv_data()
    except websocket.WebSocketTimeoutException:
        pass
    ws.settimeout(IDLE)


def rpc_request(call):
    body = json.dumps(call).encode()
    return (b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


def until_echo(ws):
    while KEY not in ws.recv_data()[1]:
        pass


class OurTab:
    """A local tab running cat, its channel's socket and one /rpc connection."""

    def __init__(self, server):
        self.server = server
        sid = server.call("session_connect_local")["id"]
        self.ws = websocket.create_connection(server.ws_url("/ws/channel/bench-echo"), timeout=IDLE)
        self.tab = server.call("terminal_attach", {"sessionId": sid, "cols": 80, "rows": 24,
                                                   "channel": "bench-echo", "clientId": "bench"})
        server.call("terminal_write", {"args": {"tabId": self.tab, "data": list(b"exec cat\r"), "clientId": "bench"}})
        time.sleep(1)
        drain(self.ws)
        self._connect(server.port)
        self.key = rpc_request({"cmd": "terminal_write",
                                "args": {"args": {"tabId": self.tab, "data": list(KEY), "clientId": "bench"}}})
        self.noop = rpc_request({"cmd": "app_platform"})

    def _connect(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=IDLE)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.unread = b""

    def _reply(self):
        """Reads one response off the kept-alive connection."""
        while b"\r\n\r\n" not in self.unread:
            self._recv()
        head, _, rest = self.unread.partition(b"\r\n\r\n")
        length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
        while len(rest) < length:
            self.unread = head + b"\r\n\r\n" + rest
            self._recv()
            head, _, rest = self.unread.partition(b"\r\n\r\n")
        reply, self.unread = rest[:length], rest[length:]
        assert reply.startswith(b'{"data":'), reply[:200]

    def _recv(self):
        more = self.sock.recv(65536)
        if not more:
            raise RuntimeError("the /rpc connection closed")
        self.unread += more

    def echo(self):
        t0 = time.perf_counter()
        self.sock.sendall(self.key)
        until_echo(self.ws)
        dt = time.perf_counter() - t0
        self._reply()
        return dt

    def round_trip(self):
        t0 = time.perf_counter()
        self.sock.sendall(self.noop)
        self._reply()
        return time.perf_counter() - t0

    def close(self):
        self.sock.close()
        self.ws.close()
        self.server.call("terminal_close_tab", {"tabId": self.tab})


class BareRelayTab(OurTab):
    """The bare relay: the same requests and socket as OurTab, no server."""

    def __init__(self, exe):
        self.proc = subprocess.Popen([str(exe)], stdout=subprocess.PIPE, text=True)
        ready = select.select([self.proc.stdout], [], [], IDLE)[0]
        line = self.proc.stdout.readline().split() if ready else []
        if len(line) != 2 or line[0] != "port":
            self.proc.kill()
            raise RuntimeError(f"bare echo relay did not start within {IDLE} s")
        port = int(line[1])
        self.ws = websocket.create_connection(f"ws://127.0.0.1:{port}/echo", timeout=IDLE)
        self._connect(port)
        self.key = rpc_request({"cmd": "terminal_write", "args": {"args": {"data": list(KEY)}}})

    def close(self):
        self.sock.close()
        self.ws.close()
        self.proc.kill()
        self.proc.wait()


class NodeTab:
    def __init__(self, port):
        url = f"ws://127.0.0.1:{port}/?" + urllib.parse.urlencode({"cmd": "exec cat"})
        self.ws = websocket.create_connection(url, timeout=IDLE)
        drain(self.ws)
        self.frame = websocket.ABNF.create_frame(KEY, websocket.ABNF.OPCODE_BINARY).format()

    def echo(self):
        t0 = time.perf_counter()
        self.ws.sock.sendall(self.frame)
        until_echo(self.ws)
        return time.perf_counter() - t0

    def close(self):
        self.ws.close()


def bare_pty_echo(n):
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("cat", ["cat"])
    samples = []
    try:
        for _ in range(n):
            t0 = time.perf_counter()
            os.write(fd, KEY)
            if not select.select([fd], [], [], IDLE)[0]:
                raise RuntimeError(f"bare pty echo: no answer for {IDLE} s")
            os.read(fd, 1024)
            samples.append(time.perf_counter() - t0)
    finally:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(fd)
    return samples


def pct(samples, q):
    s = sorted(samples)
    return s[min(len(s) - 1, int(len(s) * q))] * 1000


def figures(samples):
    return f"p50 {pct(samples, .5):.3f} ms p99 {pct(samples, .99):.3f} ms"


def main():
    turns = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    bases = [b for b in os.environ.get("PELORIX_BASE_BIN", "").split(":") if b]
    with tempfile.TemporaryDirectory() as d:
        modules = install_node_packages(os.path.join(d, "npm"))
        servers, tabs, node = [], [], None
        try:
            env = {"SHELL": "/bin/sh"}  # a login shell's start-up files are not what is measured
            sides = {}
            for label, binary in [("pelorix-server", None)] + [(f"base build {b}", b) for b in bases]:
                tmp = os.path.join(d, f"server{len(servers)}")
                os.mkdir(tmp)
                server = BuildServer(tmp, binary, env) if binary else Server(tmp, env=env)
                servers.append(server)
                tab = OurTab(server)
                tabs.append(tab)
                sides[label] = tab
            relay = Path(os.environ.get("PELORIX_BIN", "build/pelorix-server")).resolve().parent / "bench" / "bench_bare_echo_relay"
            if relay.exists():
                tab = BareRelayTab(relay)
                tabs.append(tab)
                sides["bare two-thread relay"] = tab
            if modules:
                node, node_port = start_node_server(modules)
                tab = NodeTab(node_port)
                tabs.append(tab)
                sides["node ws + node-pty"] = tab
            echoes = {label: [] for label in sides}
            noops = {label: [] for label in sides if type(sides[label]) is OurTab}
            # The order of the sides turns round each turn: a turn's first
            # keys pay for what the side before it left running (the node
            # server's collector, say), and so each side follows the
            # others equally often.
            order = list(sides.items())
            for turn in range(turns):
                for label, tab in (order if turn % 2 == 0 else order[::-1]):
                    echoes[label] += [tab.echo() for _ in range(KEYS)]
                    if label in noops:
                        noops[label] += [tab.round_trip() for _ in range(KEYS)]
            ref = echoes.get("node ws + node-pty")
            floor = echoes.get("bare two-thread relay")
            for label, samples in echoes.items():
                line = f"keystroke echo, local tab: {label} {figures(samples)}"
                if label == "bare two-thread relay" and ref:
                    line = (f"bare two-thread relay (key on HTTP, echo on a WebSocket): {figures(samples)}"
                            f"   to node: p50 {pct(samples, .5) / pct(ref, .5):.2f}")
                elif floor and label in noops:
                    line += f"   to the bare relay: p50 {pct(samples, .5) / pct(floor, .5):.2f}"
                if ref and label in noops:
                    line += (f"   ratio to node: p50 {pct(samples, .5) / pct(ref, .5):.2f}"
                             f" p99 {pct(samples, .99) / pct(ref, .99):.2f} (goal <= 1.0 both)")
                print(line)
            for label, samples in noops.items():
                print(f"no-op /rpc round trip (app_platform, same connection): {label} {figures(samples)}")
            print(f"bare pty echo to a Python loop: {figures(bare_pty_echo(turns * KEYS))}")
        finally:
            for tab in tabs:
                try:
                    tab.close()
                except Exception:  # a side that failed is closed with its server
                    pass
            if node:
                node.kill()
                node.wait()
            for server in servers:
                server.stop()


if __name__ == "__main__":
    main()
