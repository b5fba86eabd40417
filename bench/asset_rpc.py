"""asset_list and asset_search over 10,000 assets through /rpc.

Usage: PELORIX_BIN=build/pelorix-server /usr/bin/python3 bench/asset_rpc.py
Prints the median and the 90th percentile in ms per call; the list's goal
is under 20 ms. A call is timed from the request to the reply's last byte
on one kept-alive connection; the client does not parse the reply (parsing
3 MB of JSON in Python would cost more than the server's whole answer).
"""
import http.client
import json
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from conftest import Server  # noqa: E402

ASSETS = 10_000
CALLS = 30
WARMUP = 5  # the first calls also grow the heap and fill the page cache


def fill(db_path):
    db = sqlite3.connect(db_path)
    db.executemany(
        "INSERT INTO asset(id, kind, name, host, port, username, options_json, tags, note, created_at, updated_at)"
        " VALUES(?, 'ssh', ?, ?, 22, 'root', '{\"encoding\":\"utf8\"}', 'prod,eu', 'bench', 0, 0)",
        [(f"BENCH{i:021d}", f"srv-{i:05d}", f"10.{i // 65536}.{i // 256 % 256}.{i % 256}") for i in range(ASSETS)])
    db.commit()
    db.close()


def timed(server, cmd, args=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.port)
    body = json.dumps({"cmd": cmd, "args": args})
    samples = []
    for i in range(WARMUP + CALLS):
        t0 = time.perf_counter()
        conn.request("POST", "/rpc", body, {"Content-Type": "application/json"})
        reply = conn.getresponse().read()
        if i >= WARMUP:
            samples.append((time.perf_counter() - t0) * 1000)
        assert reply.startswith(b'{"data":'), reply[:200]
    conn.close()
    samples.sort()
    return statistics.median(samples), samples[int(len(samples) * 0.9) - 1]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        server = Server(tmp)
        try:
            fill(server.data_dir / "data.db")
            assert len(server.call("asset_list")) == ASSETS + 1
            for label, cmd, args in [("asset_list", "asset_list", None),
                                     ("asset_search q=srv-09", "asset_search", {"q": "srv-09"}),
                                     ("asset_search q=nomatch", "asset_search", {"q": "nomatch"})]:
                med, p90 = timed(server, cmd, args)
                print(f"{label:24s} median {med:7.2f} ms   p90 {p90:7.2f} ms")
        finally:
            server.stop()


if __name__ == "__main__":
    main()
