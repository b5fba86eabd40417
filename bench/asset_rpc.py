"""asset_list and asset_search over 10,000 assets through /rpc, next to the
sqlite3 shell running the same SELECT on the same file.

Usage: PELORIX_BIN=build/pelorix-server /usr/bin/python3 bench/asset_rpc.py
Prints the median and the 90th percentile in ms per call for both sides
and their ratio. Goals: asset_list at most 1.0x `sqlite3 -json` and under
20 ms; asset_search at most 1.0x. A call is timed from the request to the
reply's last byte on one kept-alive connection; the client does not parse
the reply (parsing 3 MB of JSON in Python would cost more than the server's
whole answer). The shell is timed from its start to its last byte of
output. The two sides take turns call by call, so a change in the
machine's load reaches both.
"""
import http.client
import json
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from conftest import Server  # noqa: E402

ASSETS = 10_000
CALLS = 30
WARMUP = 5  # the first calls also grow the heap and fill the page cache

# The server's own statements, with the search pattern written in.
LIST_SQL = "SELECT * FROM asset WHERE deleted_at IS NULL ORDER BY sort, name"
SEARCH_SQL = ("SELECT * FROM asset WHERE deleted_at IS NULL AND (name LIKE '%{q}%' OR host LIKE '%{q}%'"
              " OR username LIKE '%{q}%' OR note LIKE '%{q}%' OR tags LIKE '%{q}%') ORDER BY sort, name LIMIT 100")


def fill(db_path):
    db = sqlite3.connect(db_path)
    db.executemany(
        "INSERT INTO asset(id, kind, name, host, port, username, options_json, tags, note, created_at, updated_at)"
        " VALUES(?, 'ssh', ?, ?, 22, 'root', '{\"encoding\":\"utf8\"}', 'prod,eu', 'bench', 0, 0)",
        [(f"BENCH{i:021d}", f"srv-{i:05d}", f"10.{i // 65536}.{i // 256 % 256}.{i % 256}") for i in range(ASSETS)])
    db.commit()
    db.close()


def shell(db_path, sql):
    r = subprocess.run(["sqlite3", "-json", str(db_path), sql], capture_output=True, check=True, timeout=60)
    return r.stdout


def compare(server, db_path, cmd, args, sql):
    """(ours, shell) samples in ms, taken in turns. Checks first that both
    answer the same rows in the same order."""
    ours_ids = [a["id"] for a in server.call(cmd, args) if not a["builtin"]]
    shell_ids = [a["id"] for a in json.loads(shell(db_path, sql) or b"[]") if not a["builtin"]]
    assert ours_ids == shell_ids, f"{cmd}: the server and the shell answer different rows"
    conn = http.client.HTTPConnection("127.0.0.1", server.port)
    body = json.dumps({"cmd": cmd, "args": args})
    ours, ref = [], []
    for i in range(WARMUP + CALLS):
        t0 = time.perf_counter()
        conn.request("POST", "/rpc", body, {"Content-Type": "application/json"})
        reply = conn.getresponse().read()
        t1 = time.perf_counter()
        assert reply.startswith(b'{"data":'), reply[:200]
        shell(db_path, sql)
        t2 = time.perf_counter()
        if i >= WARMUP:
            ours.append((t1 - t0) * 1000)
            ref.append((t2 - t1) * 1000)
    conn.close()
    return ours, ref


def main():
    with tempfile.TemporaryDirectory() as tmp:
        server = Server(tmp)
        try:
            db_path = server.data_dir / "data.db"
            fill(db_path)
            assert len(server.call("asset_list")) == ASSETS + 1
            for label, cmd, args, sql, goal in [
                ("asset_list", "asset_list", None, LIST_SQL, "ratio <= 1.0 and median < 20 ms"),
                ("asset_search q=srv-09", "asset_search", {"q": "srv-09"}, SEARCH_SQL.format(q="srv-09"),
                 "ratio <= 1.0"),
                ("asset_search q=nomatch", "asset_search", {"q": "nomatch"}, SEARCH_SQL.format(q="nomatch"),
                 "ratio <= 1.0"),
            ]:
                ours, ref = compare(server, db_path, cmd, args, sql)
                a, b = statistics.median(ours), statistics.median(ref)
                print(f"{label:24s} median {a:7.2f} ms p90 {statistics.quantiles(ours, n=10)[-1]:7.2f} ms   "
                      f"sqlite3 -json: median {b:7.2f} ms p90 {statistics.quantiles(ref, n=10)[-1]:7.2f} ms   "
                      f"ratio: {a / b:.2f} (goal {goal})")
        finally:
            server.stop()


if __name__ == "__main__":
    main()
