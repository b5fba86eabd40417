"""redis_command round trips through the real server next to redis-cli
running the same command against the same password-protected server (each
call opens, authenticates and closes a connection on both sides; median of
several runs and the ratio), then 200 BLPOP q 0 held open at once: the
server's thread count before and during, and a PING's time meanwhile; last,
a GET of a 48 MiB value (near the reply cap): the server's resident peak
above its quiet size, as a multiple of the value.

Usage: PELORIX_BIN=build/pelorix-server /usr/bin/python3 bench/redis_command.py [runs, default 50]
"""
import concurrent.futures
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from conftest import Server  # noqa: E402
from peers import REDIS_PASSWORD as PASSWORD, run_redis  # noqa: E402

HELD = 200
BIG = 48 << 20


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def big_value_peak(server, conn, port):
    """The server's resident peak during a GET of a BIG-byte value, above
    its size just before, in MiB."""
    import redis
    redis.Redis(port=port, password=PASSWORD).set("big", b"v" * BIG)
    pid = server.proc.pid
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # the peak counts from here
    quiet = kib(pid, "VmRSS")
    assert len(server.call("redis_command", {"connId": conn, "args": ["GET", "big"]})) == BIG
    return (kib(pid, "VmHWM") - quiet) / 1024


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    with run_redis(PASSWORD) as port, tempfile.TemporaryDirectory() as server_dir:
        server = Server(server_dir)
        try:
            conn = server.call("db_connect", {"args": {"inline": {"kind": "redis", "host": "127.0.0.1", "port": port,
                                                                   "password": PASSWORD}}})["connId"]
            server.call("redis_command", {"connId": conn, "args": ["SET", "k", "v"]})
            ours, ref = [], []
            for _ in range(runs):
                t0 = time.perf_counter()
                assert server.call("redis_command", {"connId": conn, "args": ["GET", "k"]}) == "v"
                ours.append(time.perf_counter() - t0)
                t0 = time.perf_counter()
                subprocess.run(["redis-cli", "-p", str(port), "-a", PASSWORD, "--no-auth-warning", "GET", "k"],
                               stdout=subprocess.DEVNULL, check=True, timeout=60)
                ref.append(time.perf_counter() - t0)
            a, b = statistics.median(ours), statistics.median(ref)
            print(f"redis_command GET: {a * 1000:.2f} ms   redis-cli GET: {b * 1000:.2f} ms   ratio: {a / b:.2f} "
                  "(ours includes HTTP and JSON; the CLI its own start-up)")

            before = threads_of(server.proc.pid)
            with concurrent.futures.ThreadPoolExecutor(HELD) as pool:
                held = [pool.submit(server.rpc, "redis_command", {"connId": conn, "args": ["BLPOP", "q", "0"]})
                        for _ in range(HELD)]
                time.sleep(2)
                during = threads_of(server.proc.pid)
                t0 = time.perf_counter()
                assert server.call("redis_command", {"connId": conn, "args": ["PING"]}) == "PONG"
                ping = time.perf_counter() - t0
                server.call("redis_command", {"connId": conn, "args": ["RPUSH", "q", *["x"] * HELD]})
                assert all(h.result(timeout=30)["ok"] for h in held)
            print(f"{HELD} BLPOP q 0 held: server threads {before} before, {during} during; "
                  f"PING meanwhile {ping * 1000:.2f} ms")

            peak = big_value_peak(server, conn, port)
            print(f"GET of a {BIG >> 20} MiB value: peak {peak:.0f} MiB above quiet, {peak / (BIG >> 20):.2f}x the value")
        finally:
            server.stop()


if __name__ == "__main__":
    main()
