"""Port forwarding through the real server next to `ssh -L` against the same
sshd: the throughput of one forwarded TCP stream (the target sends, the
client reads to the end), and 100 parallel short connections (connect, send
a line, read its echo to the end). The stream is also read through a
one-thread libssh relay, the limit of the library we build on, and each
side's wake-ups and CPU per MiB are printed.

Usage: PELORIX_BIN=build/pelorix-server /usr/bin/python3 bench/forward_ssh.py [MiB, default 512]
Needs root: the sshd runs from a temp dir on a free loopback port, as in
the end-to-end tests.
"""
import contextlib
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import proc_cost  # noqa: E402
from conftest import Server  # noqa: E402
from peers import USER, echo_server, free_port, insert_asset, run_sshd, wait_port  # noqa: E402

PARALLEL = 100
SHORT_ROUNDS = 5
STREAM_ROUNDS = 3


def source_server(total):
    """Sends `total` bytes to each client, then closes. Returns its port."""
    lsock = socket.create_server(("127.0.0.1", 0))
    block = os.urandom(1 << 20)

    def serve(conn):
        with conn, contextlib.suppress(OSError):  # the readiness probe of ssh -L leaves early
            left = total
            while left:
                n = min(left, len(block))
                conn.sendall(block[:n])
                left -= n

    def accept():
        while True:
            conn, _ = lsock.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return lsock.getsockname()[1]


def read_stream(port):
    """Bytes/s of reading one connection to its end."""
    buf = bytearray(1 << 20)
    got = 0
    t0 = time.perf_counter()
    # A stream that stalls for a minute fails (socket.timeout) instead of
    # holding the run.
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        while n := s.recv_into(buf):
            got += n
    return got / (time.perf_counter() - t0), got


def parallel_short(port):
    """Seconds for PARALLEL clients at once, each one line and its echo."""
    errors = []

    def one(i):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                line = f"client {i}\n".encode()
                s.sendall(line)
                s.shutdown(socket.SHUT_WR)
                got = b""
                while chunk := s.recv(4096):
                    got += chunk
                if not got.startswith(line):
                    errors.append(got)
        except OSError as e:
            errors.append(e)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(PARALLEL)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    elapsed = time.perf_counter() - t0
    assert not any(t.is_alive() for t in threads), "short connections still open after two minutes"
    assert not errors, errors[:3]
    return elapsed


class RelayProcess:
    """A forwarding program of reference listening on a free port for
    target_port on the sshd host; stopped by pid."""

    def __init__(self, argv_for):
        self.port = free_port()
        self.proc = subprocess.Popen(argv_for(self.port), stdin=subprocess.DEVNULL)
        assert wait_port(self.port), f"{self.proc.args[0]} did not start listening"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def ssh_l(sshd_port, key, target_port):
    """`ssh -N -L`."""
    return lambda port: [
        "ssh", "-N", "-i", key, "-p", str(sshd_port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
        "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ExitOnForwardFailure=yes",
        "-L", f"127.0.0.1:{port}:127.0.0.1:{target_port}", f"{USER}@127.0.0.1"]


def bare_relay(sshd_port, key, target_port):
    """The one-thread blocking libssh relay (bench/bare_ssh_forward.cpp)."""
    program = Path(os.environ["PELORIX_BIN"]).resolve().parent / "bench" / "bench_bare_ssh_forward"
    return lambda port: [str(program), str(sshd_port), USER, key, str(target_port), str(port)]


def costed(pid, measure, port):
    """measure(port) and what process `pid` spent meanwhile."""
    before = proc_cost.of_pid(pid)
    result = measure(port)
    return result, proc_cost.of_pid(pid) - before


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 512
    with run_sshd() as (port, d), tempfile.TemporaryDirectory() as server_dir, echo_server() as echo:
        key = os.path.join(d, "client_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True, timeout=60)
        os.rename(key + ".pub", os.path.join(d, "authorized_keys"))
        source = source_server(mib << 20)
        server = Server(server_dir)
        relays = []
        try:
            insert_asset(server, "BENCH-SSH", host="127.0.0.1", port=port, username=USER, auth_kind="key",
                         key_path=key, options_json='{"autoAcceptUnknownHost":true}')
            sid = server.call("session_connect", {"args": {"assetId": "BENCH-SSH"}})["id"]

            def forward(target):
                return server.call("forward_create", {"sessionId": sid, "listenPort": 0, "targetHost": "127.0.0.1",
                                                      "targetPort": target})["listenPort"]

            # Every side listens before anything is measured, so logins and
            # readiness probes are over and no cost below includes them.
            ours_at = {"stream": forward(source), "short": forward(echo)}
            for program, target in ((ssh_l, source), (ssh_l, echo), (bare_relay, source)):
                relays.append(RelayProcess(program(port, key, target)))
            ref_stream, bare, ref_short = relays[0], relays[2], relays[1]
            # One stream each swings too much from run to run to compare:
            # the sides take turns, in an order that turns round each turn,
            # and each gives its median rate and its costs summed.
            sides = [("ours", server.proc.pid, ours_at["stream"]), ("ref", ref_stream.proc.pid, ref_stream.port),
                     ("bare", bare.proc.pid, bare.port)]
            rates, costs = {s[0]: [] for s in sides}, {s[0]: proc_cost.Cost(0, 0.0) for s in sides}
            for turn in range(STREAM_ROUNDS):
                for side, pid, at in sides[turn % 3:] + sides[:turn % 3]:
                    (rate, got), cost = costed(pid, read_stream, at)
                    assert got == mib << 20, (side, got)
                    rates[side].append(rate)
                    costs[side] += cost
            ours_rate, ref_rate, bare_rate = (statistics.median(rates[s]) for s in ("ours", "ref", "bare"))
            ours_cost, ref_cost, bare_cost = costs["ours"], costs["ref"], costs["bare"]
            # One round of short connections is too noisy to compare: the
            # sides take turns and each gives its median.
            times, wakeups = {"ours": [], "ref": []}, {"ours": 0, "ref": 0}
            for _ in range(SHORT_ROUNDS):
                for side, pid, at in (("ours", server.proc.pid, ours_at["short"]),
                                      ("ref", ref_short.proc.pid, ref_short.port)):
                    took, cost = costed(pid, parallel_short, at)
                    times[side].append(took)
                    wakeups[side] += cost.wakeups
        finally:
            for relay in relays:
                relay.stop()
            server.stop()
        print(f"one stream, {mib} MiB target to client, median of {STREAM_ROUNDS}: {ours_rate / 2**20:.1f} MiB/s   "
              f"ssh -L: {ref_rate / 2**20:.1f} MiB/s   ratio: {ours_rate / ref_rate:.2f} (goal >= 1.0)")
        print(f"  ours {ours_cost.per_mib(mib * STREAM_ROUNDS)}   ssh -L {ref_cost.per_mib(mib * STREAM_ROUNDS)}")
        print(f"  limit of the library: a one-thread blocking libssh relay {bare_rate / 2**20:.1f} MiB/s "
              f"({bare_rate / ref_rate:.2f} of ssh -L, ours {ours_rate / bare_rate:.2f} of it), "
              f"{bare_cost.per_mib(mib * STREAM_ROUNDS)}")
        a, b = statistics.median(times["ours"]), statistics.median(times["ref"])
        print(f"{PARALLEL} parallel short connections, median of {SHORT_ROUNDS}: {a * 1000:.0f} ms   "
              f"ssh -L: {b * 1000:.0f} ms   ratio (time): {a / b:.2f} (goal <= 1.0)")
        n = PARALLEL * SHORT_ROUNDS
        print(f"  wake-ups per connection: ours {wakeups['ours'] / n:.1f}   ssh -L {wakeups['ref'] / n:.1f}")


if __name__ == "__main__":
    main()
