"""db_query of a 5,000-row x 10-column result through the real server, next
to the mariadb CLI running the same statement with -e against the same
server (wall time of each, median of several runs, and the ratio).

Usage: PELORIX_BIN=build/pelorix-server /usr/bin/python3 bench/mysql_query.py [runs, default 7]
"""
import json
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from conftest import Server  # noqa: E402
from test_mysql import DB_PASSWORD, DB_USER, mysql, run_mariadb  # noqa: E402

COLS = ", ".join(f"seq * {i} AS c{i}" for i in range(1, 6)) + ", " + ", ".join(
    f"CONCAT('value-', seq, '-{i}') AS s{i}" for i in range(1, 6))
SQL = f"SELECT {COLS} FROM bench.seq_1_to_5000"


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    with run_mariadb() as (port, d), tempfile.TemporaryDirectory() as server_dir:
        mysql(d, "CREATE DATABASE bench")
        server = Server(server_dir)
        try:
            conn = server.call("db_connect", {"args": {"inline": {"kind": "mysql", "host": "127.0.0.1", "port": port,
                                                                   "username": DB_USER, "password": DB_PASSWORD}}})["connId"]
            ours, ref, inside = [], [], []
            for _ in range(runs):
                t0 = time.perf_counter()
                r = server.call("db_query", {"connId": conn, "sql": SQL})
                ours.append(time.perf_counter() - t0)
                inside.append(r["durationMs"])
                assert len(r["rows"]) == 5000 and len(r["columns"]) == 10
                t0 = time.perf_counter()
                subprocess.run(["mariadb", "--no-defaults", "-h127.0.0.1", f"-P{port}", f"-u{DB_USER}",
                                f"-p{DB_PASSWORD}", "-e", SQL], stdout=subprocess.DEVNULL, check=True, timeout=60)
                ref.append(time.perf_counter() - t0)
            a, b = statistics.median(ours), statistics.median(ref)
            print(f"db_query 5000x10: {a * 1000:.1f} ms (statement and cells {statistics.median(inside):.0f} ms)   "
                  f"mariadb -e: {b * 1000:.1f} ms   ratio: {a / b:.2f} "
                  "(ours includes HTTP, JSON and the Python client's parse; the CLI its own start-up)")
        finally:
            server.stop()


if __name__ == "__main__":
    main()
