"""Port forwarding through the real server next to `ssh -L` against the same
sshd: the throughput of one forwarded TCP stream (the target sends, the
client reads to the end), and 100 parallel short connections (connect, send
a line, read its echo to the end).

Usage: PELORIX_BIN=build/pelorix-server /usr/bin/python3 bench/forward_ssh.py [MiB, default 512]
Needs root: the sshd runs from a temp dir on a free loopback port, as in
the end-to-end tests.
"""
import contextlib
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from conftest import Server, free_port  # noqa: E402
from test_forward import echo_server  # noqa: E402
from test_sessions import USER, insert_asset, run_sshd, wait_port  # noqa: E402

PARALLEL = 100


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


class SshL:
    """`ssh -N -L` to target_port on the sshd host; stopped by pid."""

    def __init__(self, sshd_port, key, target_port):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["ssh", "-N", "-i", key, "-p", str(sshd_port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
             "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ExitOnForwardFailure=yes",
             "-L", f"127.0.0.1:{self.port}:127.0.0.1:{target_port}", f"{USER}@127.0.0.1"],
            stdin=subprocess.DEVNULL)
        assert wait_port(self.port), "ssh -L did not start listening"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 512
    with run_sshd() as (port, d), tempfile.TemporaryDirectory() as server_dir, echo_server() as echo:
        key = os.path.join(d, "client_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True, timeout=60)
        os.rename(key + ".pub", os.path.join(d, "authorized_keys"))
        source = source_server(mib << 20)
        server = Server(server_dir)
        ref_stream = ref_short = None
        try:
            insert_asset(server, "BENCH-SSH", host="127.0.0.1", port=port, username=USER, auth_kind="key",
                         key_path=key, options_json='{"autoAcceptUnknownHost":true}')
            sid = server.call("session_connect", {"args": {"assetId": "BENCH-SSH"}})["id"]

            def forward(target):
                return server.call("forward_create", {"sessionId": sid, "listenPort": 0, "targetHost": "127.0.0.1",
                                                      "targetPort": target})["listenPort"]

            ours_stream, got = read_stream(forward(source))
            assert got == mib << 20, got
            ours_short = parallel_short(forward(echo))
            for target, measure in ((source, read_stream), (echo, parallel_short)):
                ref = SshL(port, key, target)
                try:
                    result = measure(ref.port)
                finally:
                    ref.stop()
                if target == source:
                    ref_stream = result[0]
                else:
                    ref_short = result
        finally:
            server.stop()
        print(f"one stream, {mib} MiB target to client: {ours_stream / 2**20:.1f} MiB/s   "
              f"ssh -L: {ref_stream / 2**20:.1f} MiB/s   ratio: {ours_stream / ref_stream:.2f}")
        print(f"{PARALLEL} parallel short connections: {ours_short * 1000:.0f} ms   "
              f"ssh -L: {ref_short * 1000:.0f} ms   ratio (time): {ours_short / ref_short:.2f}")


if __name__ == "__main__":
    main()
