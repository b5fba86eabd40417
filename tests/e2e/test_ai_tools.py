"""The assistant's database, container, inventory and question tools
through the agent loop, with the fake provider asking for the calls: a real
MariaDB (its general log shows what reached it), a real Redis and the fake
docker over the local session."""
import json

import pytest

from ai_events import Events, call, set_mode, use_provider
from fake_provider import chat_reply
from peers import (FakeDocker, PS, REDIS_PASSWORD, REDIS_SERVER, docker_audit, insert_asset, mysql, mysql_connect, poll,
                   redis_connect, run_mariadb, run_redis)


NO_CONN = "当前没有数据库连接。请先在数据库面板建立连接。"
NOT_READ_ONLY = "该 SQL 不是只读（{}），已被拒绝。如需写操作请明确告知用户并在界面确认。"


def run_tools(server, provider, scope, calls, timeout=30):
    """Runs the calls in one turn (silent mode: nothing asks) and gives
    each call's toolResult by id."""
    use_provider(server, provider)
    set_mode(server, "silent")
    provider.script({"/chat/completions": [chat_reply("", [call(i, n, a) for i, n, a in calls]), chat_reply("好")]})
    ev = Events(server, f"tools-{calls[0][0]}")
    server.call("ai_chat", {"args": {"scope": scope, "message": "看看"}, "channel": ev.id})
    ev.ended(timeout=timeout)
    return {i: ev.wait("toolResult", id=i) for i, _, _ in calls}


def texts(results):
    return {i: r["text"] for i, r in results.items()}


@pytest.fixture(scope="module")
def mariadb():
    import os
    if not os.path.exists("/usr/sbin/mariadbd"):
        pytest.skip("needs mariadb-server")
    pymysql = pytest.importorskip("pymysql")
    with run_mariadb() as (port, d):
        mysql(d, "CREATE DATABASE shop; CREATE TABLE shop.items (id INT PRIMARY KEY, note VARCHAR(10) DEFAULT '',"
                 " maybe INT NULL, KEY note_idx (note)); INSERT INTO shop.items VALUES (1, 'a|b', NULL);"
                 "CREATE TABLE shop.many (n INT); SET SESSION max_recursive_iterations = 10000; INSERT INTO shop.many WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 5001) SELECT n FROM s;"
                 "SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1;")
        root = pymysql.connect(unix_socket=f"{d}/sock", user="root", autocommit=True)
        with root.cursor() as c:
            # A write the statement's text gives no sign of.
            c.execute("CREATE FUNCTION shop.bump() RETURNS INT MODIFIES SQL DATA"
                      " BEGIN INSERT INTO shop.items (id) VALUES (99); RETURN 1; END")
        yield port, root


def general_log(root, since=""):
    with root.cursor() as c:
        c.execute("SELECT thread_id, command_type, argument FROM mysql.general_log"
                  " WHERE event_time > %s ORDER BY event_time", (since or "1970-01-01",))
        return [(t, k, a.decode() if isinstance(a, bytes) else a) for t, k, a in c.fetchall()]


def test_mysql_tools_and_the_read_only_query(server, provider, mariadb):
    port, root = mariadb
    conn = mysql_connect(server, port)
    with root.cursor() as c:
        c.execute("TRUNCATE mysql.general_log")
    got = run_tools(server, provider, {"connId": conn}, [
        ("t0", "db_list_tables", {}),
        ("t1", "db_list_tables", {"schema": "shop"}),
        ("d0", "db_describe", {"table": "items", "schema": "shop"}),
        ("d1", "db_describe", {"table": "a;b", "schema": "shop"}),
        ("d2", "db_describe", {"table": 5}),
        ("q0", "db_query", {"sql": "SELECT id, note, maybe FROM shop.items"}),
        ("q1", "db_query", {"sql": "SELECT n FROM shop.many WHERE n > 5000"}),
        ("q2", "db_query", {"sql": "SELECT n FROM shop.many"}),
        ("q3", "db_query", {"sql": "DELETE FROM shop.items"}),
        ("q4", "db_query", {"sql": "SELECT id FROM shop.items INTO OUTFILE '/tmp/pelorix-outfile'"}),
        ("q5", "db_query", {"sql": "SELECT 1 /*!50000 , 'hidden' */"}),
        ("q6", "db_query", {"sql": "SELECT 1 /*M!100000 , 'hidden' */"}),
        ("q7", "db_query", {"sql": "SELECT shop.bump()"}),
        ("q8", "db_query", {"sql": "SELECT nope FROM shop.items"}),
        ("q9", "db_query", {}),
        ("qa", "db_query", {"sql": "select id from shop.items into\ndumpfile '/tmp/pelorix-dumpfile'"}),
        ("r0", "redis_scan", {}),
    ])
    t = texts(got)
    assert t["t0"] == "无表" and t["t1"] == "items\nmany"
    described = json.loads(t["d0"])
    assert described["columns"][0] == {"default": None, "extra": "", "key": "PRI", "name": "id", "nullable": False,
                                       "type": "int"}
    assert [(i["name"], i["unique"]) for i in described["indexes"]] == [("note_idx", False), ("PRIMARY", True)]
    assert t["d0"].startswith('{\n  "columns": [\n    {\n      "default": null,')
    assert t["d1"] == "describe 失败: 参数错误: 表名/库名包含非法字符" and t["d2"] == "缺少 table"
    assert t["q0"] == 'id | note | maybe\n1 | "a|b" | null\n'
    assert t["q1"] == "n\n5001\n"
    lines = t["q2"].split("\n")
    assert len(lines) == 53 and lines[-2] == "[已截断，仅显示前 50 行]" and lines[-1] == ""
    assert t["q3"].startswith("该 SQL 不是只读（") and not got["q3"]["ok"]
    assert t["q4"] == NOT_READ_ONLY.format("写入服务器文件")
    assert t["qa"] == t["q4"]
    assert t["q5"] == t["q6"] == NOT_READ_ONLY.format("可执行注释")
    assert t["q7"].startswith("SQL 错误: ") and "READ ONLY" in t["q7"]
    assert t["q8"].startswith("SQL 错误: ") and "nope" in t["q8"]
    assert t["q9"] == "缺少 sql" and t["r0"] == "该连接不是 Redis"

    log = [entry for entry in general_log(root) if "mysql.general_log" not in entry[2]]
    sent = " ".join(a for _, _, a in log)
    assert "OUTFILE" not in sent and "dumpfile" not in sent and "hidden" not in sent and "DELETE" not in sent
    with root.cursor() as c:
        c.execute("SELECT COUNT(*) FROM shop.items WHERE id = 99")
        assert c.fetchone()[0] == 0
    # Every query the tool sent (five) sits in its own read-only transaction;
    # the catalogue reads do not. The one whose result was cut (q2) ends with
    # its connection, which ends the transaction too: the queries after it
    # run on a new connection.
    start, roll_back = "START TRANSACTION READ ONLY", "ROLLBACK"
    fences = [a for _, k, a in log if k == "Query" and a in (start, roll_back)]
    assert fences == [start, roll_back] * 2 + [start] + [start, roll_back] * 2
    for stmt, ending in (("SELECT id, note, maybe FROM shop.items", [("Query", roll_back)]),
                         ("SELECT n FROM shop.many", [])):
        at = next(i for i, (_, k, a) in enumerate(log) if a == stmt)
        thread = log[at][0]
        mine = [(k, a) for th, k, a in log[:at] if th == thread]
        after = [(k, a) for th, k, a in log[at + 1:] if th == thread and k == "Query"]
        assert mine[-1] == ("Query", start) and after[:1] == ending, stmt
    on = [th for th, k, a in log if k == "Query" and a == start]
    assert on[0] == on[1] == on[2] != on[3] == on[4]


@pytest.mark.waits
def test_a_timed_out_query_is_ended_and_its_connection_discarded(server, provider, mariadb):
    port, root = mariadb
    conn = mysql_connect(server, port)
    got = run_tools(server, provider, {"connId": conn}, [("slow", "db_query", {"sql": "SELECT SLEEP(45)"}),
                                                         ("next", "db_query", {"sql": "SELECT 2"})], timeout=90)
    assert got["slow"]["text"] == "查询失败: 操作超时: SQL 超时（30s）"
    assert got["next"]["text"] == "2\n2\n"
    thread = next(th for th, k, a in general_log(root) if k == "Prepare" and a == "SELECT SLEEP(45)")
    # The answer does not wait for the kill: it is sent, and the connection
    # dropped, behind it.
    assert poll(lambda: any(k == "Query" and a == f"KILL QUERY {thread}" for _, k, a in general_log(root)))
    # The connection is closed, never lent again with its transaction open.
    assert not any(th == thread and a == "SELECT 2" for th, k, a in general_log(root))

    def still_there():
        with root.cursor() as c:
            c.execute("SELECT COUNT(*) FROM information_schema.processlist WHERE id = %s", (thread,))
            return c.fetchone()[0]
    assert poll(lambda: still_there() == 0)


def test_connection_choice_and_redis_scan(server, provider, tmp_path):
    import os
    if not os.path.exists(REDIS_SERVER):
        pytest.skip("needs redis-server")
    redis = pytest.importorskip("redis")
    with run_redis(REDIS_PASSWORD) as port:
        peer = redis.Redis(host="127.0.0.1", port=port, password=REDIS_PASSWORD)
        peer.mset({"user:1": "a", "user:2": "b", "other": "c"})
        env = redis_connect(server, port)
        conn = env["data"]["connId"]
        got = texts(run_tools(server, provider, {"connId": conn}, [
            ("s0", "redis_scan", {"pattern": "user:*", "count": 5000}),
            ("s1", "redis_scan", {"count": -1}),
            ("m0", "db_query", {"sql": "SELECT 1"}),
            ("m1", "db_list_tables", {}),
            ("m2", "db_describe", {"table": "x"}),
        ]))
        head, keys = got["s0"].split("\n", 1)
        assert head == "cursor=0 keys:" and sorted(keys.split("\n")) == ["user:1", "user:2"]
        assert sorted(got["s1"].split("\n")[1:]) == ["other", "user:1", "user:2"]
        assert got["m0"] == "Redis 用 redis_scan / redis_command"
        assert got["m1"] == "Redis 没有表概念，用 redis_scan" and got["m2"] == "Redis 不支持 describe"
        server.call("db_disconnect", {"connId": conn})
        # The server is gone: the client's own text after the error's prefixes.
        env = redis_connect(server, port)
        conn = env["data"]["connId"]
    lost = texts(run_tools(server, provider, {"connId": conn}, [("s", "redis_scan", {})]))["s"]
    assert lost.startswith("内部错误: Redis 连接失败: ")
    missing = texts(run_tools(server, provider, {"connId": "nope"}, [("a", "db_query", {"sql": "SELECT 1"}),
                                                                    ("b", "db_query", {})]))
    assert missing == {"a": "数据库连接不可用: 未找到: 数据库连接 nope", "b": "缺少 sql"}
    none = texts(run_tools(server, provider, {}, [(f"n{i}", n, a) for i, (n, a) in enumerate(
        [("db_list_tables", {}), ("db_query", {"sql": "SELECT 1"}), ("redis_scan", {})])]))
    assert set(none.values()) == {NO_CONN}


@pytest.fixture
def docker_server(make_server):
    fake = FakeDocker()
    server = make_server(env={"HOME": fake.home, "SHELL": "/bin/sh"})
    yield server, server.call("session_connect_local")["id"], fake


def test_container_tools(docker_server, provider):
    server, sid, fake = docker_server
    fake.can("ps", out=PS)
    fake.can("logs", out="a 1\r\nb 2\nab 3\n")
    got = texts(run_tools(server, provider, {"sessionId": sid}, [
        ("ps", "docker_ps", {}),
        ("l0", "docker_logs", {"container_id": "web", "tail": 9000, "grep": "a"}),
        ("l1", "docker_logs", {"container_id": "web", "tail": "5", "grep": "zzz"}),
        ("l2", "docker_logs", {}),
        ("l3", "docker_logs", {"container_id": "a b;touch /tmp/pelorix-host-ran", "tail": 0}),
        ("e0", "docker_exec", {"container_id": "c1", "cmd": "echo 'q' \"$HOME\" `echo b`"}),
        ("e1", "docker_exec", {"container_id": "c1", "cmd": "true"}),
        ("e2", "docker_exec", {"container_id": "c1", "cmd": "echo oops >&2; exit 4"}),
        ("e3", "docker_exec", {"container_id": "--privileged", "cmd": "id"}),
        ("c0", "docker_control", {"container_id": "web", "action": "restart"}),
        ("c1", "docker_control", {"container_id": "web", "action": "Stop"}),
        ("c2", "docker_control", {"container_id": "-f", "action": "rm"}),
        ("c3", "docker_control", {"container_id": "web"}),
    ]))
    assert got["ps"] == ("web [running] nginx (Up 2 hours) 0.0.0.0:80->80/tcp\n"
                         "db [exited] postgres (Exited (0) 1 day ago) \njob [Running] busybox (Up) ")
    assert got["l0"] == "a 1\nab 3" and got["l1"] == "日志为空" and got["l2"] == "缺少 container_id"
    assert got["e0"].startswith("q /") and got["e0"].endswith(" b\n") and got["e1"] == "(无输出)"
    assert got["e2"] == "容器内执行失败: 内部错误: docker 命令失败（4）: oops"
    assert got["e3"] == "容器内执行失败: 参数错误: docker 名称不能以 - 开头: --privileged"
    assert got["c0"] == "restart web 完成"
    assert got["c1"] == "Stop 失败: 参数错误: 不支持的动作 Stop"
    assert got["c2"] == "rm 失败: 参数错误: docker 名称不能以 - 开头: -f"
    assert got["c3"] == "缺少 container_id/action"
    calls = fake.take_calls()
    assert ["logs", "--tail", "5000", "web"] in calls and ["logs", "--tail", "200", "web"] in calls
    # The command reaches the container's sh as one word, unexpanded on the host.
    assert ["exec", "c1", "sh", "-c", "echo 'q' \"$HOME\" `echo b`"] in calls
    assert ["logs", "--tail", "0", "a b;touch /tmp/pelorix-host-ran"] in calls
    assert ["restart", "web"] in calls
    assert not any(c[0] in ("Stop", "rm") or "--privileged" in c for c in calls)
    rows = docker_audit(server)
    assert [(r[0], r[2], json.loads(r[3]), r[4]) for r in rows] == [
        (sid, "ai", {"action": "restart", "container": "web"}, 0)]


def test_container_tools_without_a_session_and_without_docker(docker_server, provider):
    server, sid, fake = docker_server
    fake.can("ps", err="sh: 1: docker: not found\n", rc="127")
    got = texts(run_tools(server, provider, {"sessionId": sid}, [("p", "docker_ps", {})]))
    assert got["p"] == "docker ps 失败: 内部错误: docker 命令失败（127）: sh: 1: docker: not found"
    none = texts(run_tools(server, provider, {}, [("a", "docker_ps", {}), ("b", "docker_exec", {"container_id": "c"}),
                                                  ("c", "docker_exec", {"container_id": "c", "cmd": "id"})]))
    assert none["a"] == none["c"] and none["a"].startswith("当前没有已连接的会话")
    assert none["b"] == "缺少 container_id/cmd"


def test_list_assets_and_ask_user(server, provider):
    insert_asset(server, "A-WEB", host="10.0.0.5", port=22, username="ops")
    insert_asset(server, "A-NOUSER", host="10.0.0.6")
    insert_asset(server, "A-BARE")
    insert_asset(server, "A-GONE", deleted_at=5)
    got = texts(run_tools(server, provider, {}, [
        ("a", "list_assets", {}),
        ("q0", "ask_user", {}),
        ("q1", "ask_user", {"question": "重启哪台？", "options": [1, "web", "db", None]}),
    ]))
    lines = got["a"].split("\n")
    assert {"A-WEB [ssh] 10.0.0.5 ops", "A-NOUSER [ssh] 10.0.0.6 ", "A-BARE [ssh]  "} <= set(lines)
    assert not any(line.startswith("A-GONE") for line in lines) and len(lines) == 4  # the local device too
    assert got["q0"] == "（等待用户回答）(无问题内容)"
    assert got["q1"] == "（等待用户回答）重启哪台？\n选项：web / db"
