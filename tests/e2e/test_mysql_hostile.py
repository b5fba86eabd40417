"""The MySQL console against servers that misbehave on purpose (our fake in
fake_mysql.py): each costs its own call only. The hostile call gets a clear
error or a capped reply, the server's memory stays bounded by the caps, and
a well-behaved MariaDB server and an unrelated command answer as before.
"""
import concurrent.futures
import time

import os

import pytest

import fake_mysql as fm
from conftest import ASAN_NO_QUARANTINE, TSAN_BUILD, under_asan
from peers import MIB, LoadProbe, mysql_connect as connect, mysql_query as query, run_mariadb, status_kib


@pytest.fixture(scope="module")
def mariadb():
    if not os.path.exists("/usr/sbin/mariadbd"):
        pytest.skip("needs mariadb-server")
    with run_mariadb() as found:
        yield found


def fake_connect(server, fake):
    return server.call("db_connect", {"args": {"inline": {"kind": "mysql", "host": "127.0.0.1", "port": fake.port,
                                                          "username": "u", "password": "p"}}})["connId"]


def paced_probe(server):
    """The probe as these tests pace it: resident size every 5 ms, a call every 20 ms."""
    return LoadProbe(server, rss_every=0.005, call_pause=0.02)


def quiet_baseline(server, seconds=1.0):
    with paced_probe(server) as s:
        time.sleep(seconds)
    return s


@pytest.mark.waits
def test_a_silent_server_holds_its_own_calls_only(server, mariadb):  # noqa: F811
    good = connect(server, mariadb[0])
    silent = fm.FakeMysql(silent=True)
    try:
        quiet = quiet_baseline(server)
        one = fake_connect(server, silent)
        many = [fake_connect(server, silent) for _ in range(9)]
        pool = concurrent.futures.ThreadPoolExecutor(64)
        # 40 statements on one console, and 4 on each of nine others.
        hanging = [pool.submit(server.rpc, "db_query", {"connId": one, "sql": "SELECT 1", "timeoutMs": 3000})
                   for _ in range(40)]
        hanging += [pool.submit(server.rpc, "db_query", {"connId": c, "sql": "SELECT 1", "timeoutMs": 3000})
                    for c in many for _ in range(4)]
        listings = [pool.submit(server.rpc, cmd, {"connId": one, **extra}) for cmd, extra in (
            ("db_schemas", {}), ("db_tables", {"schema": "s"}), ("db_columns", {"schema": "s", "table": "t"}))]
        with paced_probe(server) as during:
            time.sleep(0.5)
            start = time.time()
            assert query(server, good, "SELECT 7 AS n")["rows"] == [[7]]
            assert server.call("db_schemas", {"connId": good})
            assert connect(server, mariadb[0])
            assert time.time() - start < 3
            ended = [f.result(timeout=30) for f in hanging]
        for env in ended:
            assert env["error"]["code"] == "timeout" and env["error"]["message"].endswith("SQL 超时（3s）"), env
        assert during.slowest < 1 + quiet.slowest, (during.slowest, quiet.slowest)

        # A statement running when its console is closed ends at once.
        running = pool.submit(server.rpc, "db_query", {"connId": many[0], "sql": "SELECT 1", "timeoutMs": 60000})
        time.sleep(0.5)
        start = time.time()
        assert server.call("db_disconnect", {"connId": many[0]}) is None
        stopped = running.result(timeout=10)
        assert time.time() - start < 3
        assert stopped["ok"] and "连接已断开，语句已中止" in stopped["data"]["error"], stopped

        texts = {"db_schemas": "读取数据库列表超时（30s）", "db_tables": "读取表列表超时（30s）",
                 "db_columns": "读取表结构超时（30s）"}
        for (cmd, text), f in zip(texts.items(), listings):
            env = f.result(timeout=60)
            assert env["error"]["code"] == "timeout" and env["error"]["message"].endswith(text), env
        assert query(server, good, "SELECT 8 AS n")["rows"] == [[8]]
    finally:
        silent.stop()
    assert server.proc.poll() is None


# Each: what the fake answers, the columns its preparation announces, and
# what the console's reply must say.
BROKEN_RESULTS = {
    "cut-mid-result": (fm.cut_after(100), 1, "结果在最后一行之前中断", "Lost connection"),
    "cell-past-its-packet": (fm.cell_longer_than_its_packet, 1, "Malformed packet", "2027"),
}


@pytest.mark.parametrize("shape", BROKEN_RESULTS)
def test_a_broken_result_is_a_failed_statement(server, shape):
    result, columns, *texts = BROKEN_RESULTS[shape]
    fake = fm.FakeMysql(result, columns=columns)
    try:
        r = query(server, fake_connect(server, fake), "SELECT n FROM t")
    finally:
        fake.stop()
    assert (r["columns"], r["rows"], r["truncated"]) == ([], [], False), r
    assert r["error"].startswith("SQL 执行失败: "), r
    # The client's own words, or ours where it has none.
    assert any(t in r["error"] for t in texts), r


def room(server, mib):
    return mib * (2 if under_asan(server.proc.pid) else 1)


@pytest.mark.skipif(TSAN_BUILD, reason="memory figures of a ThreadSanitizer build")
@pytest.mark.parametrize("shape, columns, outcome", [
    (fm.huge_cell(640), 1, "truncated"),
    (fm.rows_result(["big"], [[b"z" * (20 << 20)]] * 6), 1, "truncated"),
    (fm.many_columns(1_000_000), 0xFFFF, "结果的列描述过大（超过 4 MiB）"),
    (fm.many_columns(5000), 5000, "结果列数过多（5000 列，上限 4096）"),
], ids=["one-640-MiB-cell", "120-MiB-of-rows", "a-million-columns", "5000-columns"])
def test_a_huge_result_costs_no_more_than_the_caps(make_server, shape, columns, outcome):
    server = make_server(env=ASAN_NO_QUARANTINE)
    fake = fm.FakeMysql(shape, columns=columns)
    try:
        conn = fake_connect(server, fake)
        quiet = quiet_baseline(server)
        with paced_probe(server) as during:
            r = query(server, conn, "SELECT big FROM t", timeoutMs=120000)
    finally:
        fake.stop()
    if outcome == "truncated":
        assert r["error"] is None and r["truncated"] is True, {k: v for k, v in r.items() if k != "rows"}
        assert sum(len(c) for row in r["rows"] for c in row) <= 64 * MIB
    else:
        assert r["rows"] == [] and outcome in r["error"], r
    grew = (during.peak_kib - quiet.peak_kib) / 1024
    assert grew < room(server, 256), f"{grew:.0f} MiB"
    assert during.slowest < 1 + quiet.slowest, (during.slowest, quiet.slowest)
    # The memory goes back once the reply is out.
    deadline = time.time() + 10
    while status_kib(server.proc.pid, "VmRSS") > quiet.peak_kib + room(server, 50) * 1024 and time.time() < deadline:
        time.sleep(0.1)
    assert status_kib(server.proc.pid, "VmRSS") <= quiet.peak_kib + room(server, 50) * 1024
    assert server.proc.poll() is None
