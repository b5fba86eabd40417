"""db_query of a 5,000-row x 10-column result through the real server, next
to the mariadb CLI running the same statement with -e against the same
server (wall time of each, median of several runs, and the ratio).

Then db_query over 10^6 rows of 1 KB, whose reply is cut at 5,000 rows,
next to the same query over 5,000 rows: wall time and the peak memory
growth of a fresh server for each (the cut one should cost about the same).

Usage: PELORIX_BIN=build/pelorix-server /usr/bin/python3 bench/mysql_query.py [runs, default 7]
"""
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from conftest import Server  # noqa: E402
from peers import DB_PASSWORD, DB_USER, mysql, run_mariadb, status_kib  # noqa: E402

COLS = ", ".join(f"seq * {i} AS c{i}" for i in range(1, 6)) + ", " + ", ".join(
    f"CONCAT('value-', seq, '-{i}') AS s{i}" for i in range(1, 6))
SQL = f"SELECT {COLS} FROM bench.seq_1_to_5000"
WIDE = "SELECT seq, REPEAT('x', 1000) AS pad FROM bench.seq_1_to_{}"


def connect(server, port):
    return server.call("db_connect", {"args": {"inline": {"kind": "mysql", "host": "127.0.0.1", "port": port,
                                                           "username": DB_USER, "password": DB_PASSWORD}}})["connId"]


def wide_query(port, rows):
    """(seconds, peak growth in MiB) of one db_query over `rows` wide rows on a fresh server."""
    with tempfile.TemporaryDirectory() as server_dir:
        server = Server(server_dir)
        try:
            conn = connect(server, port)
            server.call("app_info")
            idle = status_kib(server.proc.pid, "VmRSS")
            t0 = time.perf_counter()
            r = server.call("db_query", {"connId": conn, "sql": WIDE.format(rows)})
            took = time.perf_counter() - t0
            assert len(r["rows"]) == 5000
            return took, (status_kib(server.proc.pid, "VmHWM") - idle) / 1024
        finally:
            server.stop()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    with run_mariadb() as (port, d), tempfile.TemporaryDirectory() as server_dir:
        mysql(d, "CREATE DATABASE bench")
        server = Server(server_dir)
        try:
            conn = connect(server, port)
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
        small = [wide_query(port, 5000) for _ in range(3)]
        large = [wide_query(port, 10 ** 6) for _ in range(3)]
        st, sp = statistics.median(t for t, _ in small), statistics.median(p for _, p in small)
        lt, lp = statistics.median(t for t, _ in large), statistics.median(p for _, p in large)
        print(f"db_query 10^6 x 1 KB (cut at 5000): {lt * 1000:.0f} ms, peak +{lp:.0f} MiB   "
              f"same over 5000 rows: {st * 1000:.0f} ms, peak +{sp:.0f} MiB   "
              f"ratio: time {lt / st:.2f}, peak {lp / max(sp, 1):.2f} (goal: peak under 64 MiB, ratios near 1)")


if __name__ == "__main__":
    main()
