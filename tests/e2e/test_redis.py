"""The Redis console end to end against a real redis-server on loopback
that asks for a password: connecting, raw commands and their text, key
inspection of every type, scanning, expiry, and blocking commands that
hold only their own call; subscriptions, and servers of our own that send
replies nobody asked for, replies past the caps, or nothing at all.
"""
import concurrent.futures
import os
import time

import pytest

from conftest import SANITIZED, free_port, within
from fake_redis import FakeRedis
from peers import DB_PASSWORD, DB_USER, REDIS_PASSWORD, REDIS_SERVER, redis_connect, run_mariadb, run_redis


@pytest.fixture(scope="module")
def redis_port():
    if not os.path.exists(REDIS_SERVER):
        pytest.skip("needs redis-server")
    with run_redis(REDIS_PASSWORD) as port:
        yield port


@pytest.fixture
def peer(redis_port):
    """A client of our own on the test server, with an empty database."""
    redis = pytest.importorskip("redis")
    r = redis.Redis(host="127.0.0.1", port=redis_port, password=REDIS_PASSWORD)
    r.flushall()
    yield r
    r.close()


def conn_id(server, port):
    env = redis_connect(server, port)
    assert env["ok"], env
    return env["data"]["connId"]


def command(server, conn, *args):
    return server.rpc("redis_command", {"connId": conn, "args": list(args)})


def failure(env, code="internal"):
    assert not env["ok"] and env["error"]["code"] == code, env
    return env["error"]["message"]


def test_connecting_and_its_failures(server, redis_port):
    a, b = conn_id(server, redis_port), conn_id(server, redis_port)
    assert a != b and len(a) == 26
    # Username and database play no part: the default database, no user.
    env = server.rpc("db_connect", {"args": {"inline": {"kind": "redis", "host": "127.0.0.1", "port": redis_port,
                                                        "password": REDIS_PASSWORD, "username": "nobody", "database": "3"}}})
    assert env["ok"], env
    assert command(server, env["data"]["connId"], "CLIENT", "INFO")["data"].find(" db=0 ") > 0
    # A name with several addresses: each is tried in turn.
    assert redis_connect(server, redis_port, host="localhost")["ok"]

    assert "Redis 连接失败: WRONGPASS" in failure(redis_connect(server, redis_port, password="nope"))
    assert failure(redis_connect(server, redis_port, password=None)).endswith(
        "Redis PING 失败: NOAUTH: Authentication required.")
    assert "Redis 连接失败: Connection refused" in failure(redis_connect(server, free_port()))
    assert "Redis URL 无效: " in failure(redis_connect(server, redis_port, host=""))
    assert failure(redis_connect(server, redis_port, host="no-such-host.invalid")).endswith(
        "Redis 连接失败: No address found for host")
    assert REDIS_PASSWORD not in server.log_text()

    assert failure(server.rpc("redis_command", {"connId": "NEVER", "args": ["PING"]}), "not_found").endswith(
        "数据库连接 NEVER")
    assert server.call("db_disconnect", {"connId": a}) is None
    assert failure(command(server, a, "PING"), "not_found")
    assert command(server, b, "PING")["data"] == "PONG"


def test_commands_and_their_text(server, redis_port, peer):
    conn = conn_id(server, redis_port)
    cases = [
        (["SET", "k", "a b"], "OK"),
        (["get", "k"], "a b"),  # sent unchanged, one argument with its blank
        (["GET", "missing"], "(nil)"),
        (["INCR", "n"], "1"),
        (["RPUSH", "l", "a", "b"], "2"),
        (["LRANGE", "l", "0", "-1"], "1) a\n2) b"),
        (["LRANGE", "nothing", "0", "-1"], ""),
        (["EVAL", "return {1,{2,3}}", "0"], "1) 1\n2) 1) 2\n2) 3"),
        (["SET", "bin", "x"], "OK"),
    ]
    for args, text in cases:
        assert command(server, conn, *args)["data"] == text, args
    assert peer.get("k") == b"a b"
    peer.set("bin", b"\xffok")
    assert command(server, conn, "GET", "bin")["data"] == "\ufffdok"

    assert failure(command(server, conn, "NOPE", "x")).endswith(
        "Redis 命令失败: An error was signalled by the server - ResponseError: unknown command 'NOPE', "
        "with args beginning with: 'x' ")
    assert failure(command(server, conn, "LPUSH", "k", "v")).endswith(
        "Redis 命令失败: WRONGTYPE: Operation against a key holding the wrong kind of value")
    assert failure(command(server, conn), "bad_param").endswith("Redis 命令为空")
    # An error inside EXEC's reply fails the call; MULTI does not outlive its call.
    script = "redis.call('MULTI') return 1"
    assert "Redis 命令失败: " in failure(command(server, conn, "EVAL", script, "0"))
    exec_with_error = "return {1, redis.error_reply('WRONGTYPE inner')}"
    assert failure(command(server, conn, "EVAL", exec_with_error, "0")).endswith("Redis 命令失败: WRONGTYPE: inner")
    assert command(server, conn, "MULTI")["data"] == "OK"
    assert failure(command(server, conn, "EXEC")).endswith(
        "Redis 命令失败: An error was signalled by the server - ResponseError: EXEC without MULTI")


def test_inspect_every_type(server, redis_port, peer):
    conn = conn_id(server, redis_port)
    peer.set("s", "v")
    peer.expire("s", 100)
    peer.hset("h", mapping={"b": "2", "a": "1", "c": "3"})
    peer.rpush("l", *[str(i) for i in range(150)])
    peer.zadd("z", {f"m{i:03}": i for i in range(150)})
    peer.zadd("top", {"x": float("inf"), "y": 1.5})
    peer.sadd("set", "only")
    peer.xadd("st", {"name": "ada", "age": "36"}, id="1-0")
    peer.set("bad", b"\xff")

    def inspect(key):
        return server.rpc("redis_inspect", {"connId": conn, "key": key})

    s = inspect("s")["data"]
    assert s["keyType"] == "string" and s["value"] == "v" and 0 < s["ttl"] <= 100
    assert inspect("h")["data"] == {"key": "h", "keyType": "hash", "ttl": -1, "value": {"a": "1", "b": "2", "c": "3"}}
    assert list(inspect("h")["data"]["value"]) == ["a", "b", "c"]
    assert inspect("l")["data"]["value"] == [str(i) for i in range(100)]
    z = inspect("z")["data"]["value"]
    assert len(z) == 100 and z[0] == {"member": "m000", "score": 0} and z[99]["member"] == "m099"
    assert inspect("top")["data"]["value"] == [{"member": "y", "score": 1.5}, {"member": "x", "score": None}]
    assert inspect("set")["data"]["value"] == ["only"]
    assert inspect("st")["data"] == {"key": "st", "keyType": "stream", "ttl": -1, "value": ["1-0 name=ada age=36"]}
    assert inspect("missing")["data"] == {"key": "missing", "keyType": "none", "ttl": -2, "value": None}
    assert failure(inspect("bad")).endswith("Cannot convert from UTF-8- TypeError")


def test_scan_and_expiry(server, redis_port, peer):
    conn = conn_id(server, redis_port)
    names = {f"user:{i}" for i in range(30)} | {"other"}
    for n in names:
        peer.set(n, "1")

    def scan(**kw):
        return server.rpc("redis_scan", {"connId": conn, **kw})

    seen, cursor = set(), 0
    while True:
        cursor, keys = scan(cursor=cursor, pattern="user:*", count=5)["data"]
        seen.update(keys)
        if cursor == 0:
            break
    assert seen == names - {"other"}
    everything = scan(count=1000)["data"]
    assert everything[0] == 0 and set(everything[1]) == names
    assert scan(pattern="")["data"][1] == []
    assert "SCAN 失败: An error was signalled by the server - ResponseError: syntax error" in failure(scan(count=0))

    def set_ttl(key, seconds):
        return server.call("redis_set_ttl", {"connId": conn, "key": key, "seconds": seconds})

    assert set_ttl("other", 100) is None and 0 < peer.ttl("other") <= 100
    assert set_ttl("other", -1) is None and peer.ttl("other") == -1
    assert set_ttl("other", 0) is None and not peer.exists("other")
    assert set_ttl("missing", 10) is None


def test_blocking_commands_hold_only_their_own_call(server, redis_port, peer):
    conn = conn_id(server, redis_port)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        waiting = [pool.submit(command, server, conn, "BLPOP", "q", "0") for _ in range(2)]
        deadline = time.time() + 10
        while len([c for c in peer.client_list() if c["cmd"] == "blpop"]) < 2:
            assert time.time() < deadline, "the two BLPOP never reached the server"
            time.sleep(0.05)
        start = time.time()
        assert command(server, conn, "PING")["data"] == "PONG"
        assert time.time() - start < 10  # not queued behind the held BLPOPs
        assert not any(w.done() for w in waiting)
        peer.rpush("q", "a", "b")
        texts = sorted(w.result(timeout=10)["data"] for w in waiting)
    assert texts == ["1) q\n2) a", "1) q\n2) b"]


def test_an_empty_command_reports_an_unreachable_server_first(server, redis_port):
    with run_redis() as port:
        gone = server.call("db_connect", {"args": {"inline": {"kind": "redis", "host": "127.0.0.1", "port": port}}})
        gone = gone["connId"]
    assert "Redis 连接失败: Connection refused" in failure(command(server, gone))


def test_a_mysql_connection_is_refused_before_connecting(server):
    if not os.path.exists("/usr/sbin/mariadbd"):
        pytest.skip("needs mariadb-server")
    with run_mariadb() as (port, _):
        env = server.rpc("db_connect", {"args": {"inline": {"kind": "mysql", "host": "127.0.0.1", "port": port,
                                                            "username": DB_USER, "password": DB_PASSWORD}}})
        mysql = env["data"]["connId"]
        calls = [("redis_command", {"args": ["PING"]}), ("redis_scan", {}), ("redis_inspect", {"key": "k"}),
                 ("redis_set_ttl", {"key": "k", "seconds": 1})]
        for cmd, args in calls:
            assert failure(server.rpc(cmd, {"connId": mysql, **args}), "bad_param").endswith("该连接是 MySQL"), cmd


def test_subscribing_commands_answer_once_then_close_their_connection(server, redis_port, peer):
    conn = conn_id(server, redis_port)
    cases = [
        (["SUBSCRIBE", "news"], "1) subscribe\n2) news\n3) 1"),
        (["psubscribe", "n*"], "1) psubscribe\n2) n*\n3) 1"),
        (["SSUBSCRIBE", "news"], "1) ssubscribe\n2) news\n3) 1"),
        (["SUBSCRIBE", "a", "b"], "1) subscribe\n2) a\n3) 1"),  # the first of its two replies
        (["MONITOR"], "OK"),
    ]
    for args, text in cases:
        assert command(server, conn, *args)["data"] == text, args
        peer.publish("news", "hi")
        assert command(server, conn, "PING")["data"] == "PONG", args
    # Every one of those connections is gone from the server.
    def listening():
        return [c for c in peer.client_list() if c["cmd"] in ("subscribe", "psubscribe", "ssubscribe", "monitor")]
    deadline = time.time() + 10
    while listening():
        assert time.time() < deadline, listening()
        time.sleep(0.05)
    assert server.proc.poll() is None


def ping_time(server, conn):
    start = time.time()
    assert command(server, conn, "PING")["data"] == "PONG"
    return time.time() - start


def slack(baseline):
    """How much slower an unrelated call may be while hostile peers are
    served: room for a loaded 2-core machine and sanitizer builds, far
    below the seconds a stalled I/O thread costs."""
    return max(1.0, 20 * baseline) * (4 if SANITIZED else 1)


def inline(port, password=None):
    target = {"kind": "redis", "host": "127.0.0.1", "port": port}
    if password:
        target["password"] = password
    return {"args": {"inline": target}}


def test_servers_that_answer_wrongly_fail_only_their_own_calls(server, redis_port):
    real = conn_id(server, redis_port)
    baseline = max(ping_time(server, real) for _ in range(5))

    doubled = FakeRedis(lambda args: b"+OK\r\n+OK\r\n" if args[0] == b"AUTH" else b"+PONG\r\n+PONG\r\n")
    # A claim of 2^31 elements, then elements for as long as anyone reads.
    huge = FakeRedis(lambda args: b"+PONG\r\n" if args[0] == b"PING" else b"*2147483648\r\n" + b"$-1\r\n" * 200000)
    try:
        # The doubled PONG comes with the first: only that connection closes.
        extra = server.call("db_connect", inline(doubled.port))["connId"]
        assert command(server, extra, "PING")["data"] == "PONG"
        # A doubled OK to AUTH is there before the PING goes out.
        assert failure(server.rpc("db_connect", inline(doubled.port, "pw"))).endswith(
            "Redis PING 失败: 服务器发来了没有请求的回复，连接已关闭")

        big = server.call("db_connect", inline(huge.port))["connId"]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            start = time.time()
            calls = [pool.submit(command, server, big, "SMEMBERS", "s") for _ in range(8)]
            during = ping_time(server, real)
            for c in calls:
                assert failure(c.result(timeout=30)).endswith("Redis 命令失败: 回复过大（超过 64 MiB）")
            assert time.time() - start < slack(baseline) + 5
        assert during < slack(baseline), (during, baseline)
        assert server.proc.poll() is None
    finally:
        doubled.stop()
        huge.stop()


# One limit for connecting, AUTH and the first PING of db_connect, seconds.
CONNECT_LIMIT = 10


def test_a_server_that_goes_silent_fails_db_connect_within_its_limit(server, redis_port):
    real = conn_id(server, redis_port)
    baseline = max(ping_time(server, real) for _ in range(5))
    silent = FakeRedis(lambda args: None)
    after_auth = FakeRedis(lambda args: b"+OK\r\n" if args[0] == b"AUTH" else None)
    cases = [
        (inline(silent.port), "Redis PING 失败: Response timed out"),
        (inline(silent.port, "pw"), "Redis 连接失败: Connection timed out"),
        (inline(after_auth.port, "pw"), "Redis PING 失败: Response timed out"),
    ]
    try:
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            start = time.time()
            calls = [pool.submit(server.rpc, "db_connect", args) for args, _ in cases]
            time.sleep(1)
            assert ping_time(server, real) < slack(baseline)
            for c, (_, error) in zip(calls, cases):
                assert failure(c.result(timeout=60)).endswith(error)
            assert CONNECT_LIMIT - 1 < time.time() - start < within(CONNECT_LIMIT)
        assert server.proc.poll() is None
    finally:
        silent.stop()
        after_auth.stop()
