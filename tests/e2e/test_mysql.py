"""The MySQL console end to end against a real MariaDB server on loopback:
connections inline and by asset, typed cells, the row cap, time-outs that
end the statement, statement errors in the reply, schema browsing.
"""
import os
import time

import pytest

from peers import DB_PASSWORD, DB_USER, insert_asset, mysql, mysql_connect, mysql_query as query, run_mariadb


@pytest.fixture(scope="module")
def mariadb():
    if not os.path.exists("/usr/sbin/mariadbd"):
        pytest.skip("needs mariadb-server")
    with run_mariadb() as (port, d):
        mysql(d, "CREATE DATABASE shop; CREATE TABLE shop.items (id INT PRIMARY KEY, a INT, b INT,"
                 " note VARCHAR(10) DEFAULT '', maybe INT NULL, UNIQUE KEY ab (a, b));"
                 "CREATE TABLE shop.typed (d DECIMAL(10,2), dt DATETIME, j JSON, bl BLOB, u INT UNSIGNED, f FLOAT,"
                 " y YEAR, bit1 BIT(1), bit8 BIT(8), z DATE);"
                 "INSERT INTO shop.typed VALUES (12.50, '2024-01-02 03:04:05', '{\"k\":1}', X'00ff', 4294967295, 1.5,"
                 " 2024, b'1', b'00000101', '0000-00-00');")
        yield port, d


def test_connections_inline_and_by_asset(server, mariadb):
    port, _ = mariadb
    a, b = mysql_connect(server, port), mysql_connect(server, port)
    assert a != b and len(a) == 26
    server.call("vault_init_master", {"password": "master-password-1"})
    cred = server.call("credential_save", {"name": "db", "kind": "password", "secret": DB_PASSWORD})["id"]
    insert_asset(server, "ASSET-DB", kind="mysql", host="127.0.0.1", port=port, username=DB_USER,
                 auth_kind="password", cred_id=cred, options_json='{"database":"shop"}')
    # The asset wins over inline; its database is the default one.
    by_asset = server.call("db_connect", {"args": {"assetId": "ASSET-DB", "inline": {"kind": "redis", "host": "x"}}})
    assert query(server, by_asset["connId"], "SELECT DATABASE() AS db")["rows"] == [["shop"]]
    for kind in ("ssh", "MySQL"):
        insert_asset(server, f"ASSET-{kind}", kind=kind, host="127.0.0.1")
        env = server.rpc("db_connect", {"args": {"assetId": f"ASSET-{kind}"}})
        assert env["error"]["code"] == "bad_param" and f"不支持的数据库类型 {kind}" in env["error"]["message"]
    assert server.rpc("db_connect", {"args": {}})["error"]["message"].endswith("需要 assetId 或 inline 参数")
    start = time.time()
    wrong = server.rpc("db_connect", {"args": {"inline": {"kind": "mysql", "host": "127.0.0.1", "port": port,
                                                          "username": DB_USER, "password": "nope"}}})
    assert wrong["error"]["code"] == "internal" and "MySQL 连接失败: " in wrong["error"]["message"]
    assert "nope" not in wrong["error"]["message"] and time.time() - start < 10
    assert server.call("db_disconnect", {"connId": a}) is None
    assert server.rpc("db_query", {"connId": a, "sql": "SELECT 1"})["error"]["code"] == "not_found"
    assert server.call("db_disconnect", {"connId": "NEVER"}) is None
    assert DB_PASSWORD not in server.log_text()


def test_query_cells_caps_errors_and_timeouts(server, mariadb):
    port, _ = mariadb
    conn = mysql_connect(server, port)
    r = query(server, conn, "SELECT 1 AS a, NULL AS b, 'x' AS c, 1.5e0 AS d")
    assert r["columns"] == ["a", "b", "c", "d"] and r["rows"] == [[1, None, "x", 1.5]]
    assert r["error"] is None and r["truncated"] is False
    typed = query(server, conn, "SELECT * FROM shop.typed")
    assert typed["rows"] == [["12.50", "2024-01-02 03:04:05", '{"k":1}', "0x00ff", 4294967295, 1.5, 2024, True, 5, None]]
    empty = query(server, conn, "SELECT * FROM shop.items WHERE id < 0")
    assert empty["columns"] == [] and empty["rows"] == []
    ins = query(server, conn, "INSERT INTO shop.items (id, a, b) SELECT seq, seq, seq FROM shop.seq_1_to_12")
    assert ins["rowsAffected"] == 12 and ins["rows"] == []
    upd = query(server, conn, "UPDATE shop.items SET note = 'ten' WHERE id <= 10")
    assert (upd["rowsAffected"], upd["columns"], upd["rows"], upd["error"]) == (10, [], [], None)
    # A statement that returns rows affects none, whatever it returns.
    assert query(server, conn, "SELECT id FROM shop.items")["rowsAffected"] == 0

    many = query(server, conn, "SELECT seq FROM shop.seq_1_to_5001")
    assert many["error"] is None, many["error"]
    assert len(many["rows"]) == 5000 and many["truncated"] is True
    exact = query(server, conn, "SELECT seq FROM shop.seq_1_to_5000")
    assert len(exact["rows"]) == 5000 and exact["truncated"] is False

    bad = query(server, conn, "SELEC nothing")
    assert bad["error"] and "SQL syntax" in bad["error"] and bad["rows"] == []

    slow = server.rpc("db_query", {"connId": conn, "sql": "SELECT SLEEP(2)", "timeoutMs": 1500})
    assert slow["error"]["code"] == "timeout" and slow["error"]["message"].endswith("SQL 超时（1s）")
    assert server.rpc("db_query", {"connId": conn, "sql": "SELECT 1", "timeoutMs": 0})["error"]["code"] == "timeout"
    # The given-up statement was ended on the server and its connection dropped.
    def sleepers():
        rows = query(server, conn, "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE 'SELECT SLEEP%'")
        return rows["rows"][0][0]
    deadline = time.time() + 10
    while sleepers() and time.time() < deadline:
        time.sleep(0.1)
    assert sleepers() == 0


def test_schema_browsing(server, mariadb):
    port, _ = mariadb
    conn = mysql_connect(server, port)
    assert "shop" in server.call("db_schemas", {"connId": conn})
    assert server.call("db_tables", {"connId": conn, "schema": "shop"}) == ["items", "typed"]
    assert server.call("db_tables", {"connId": conn}) == []
    cols = server.call("db_columns", {"connId": conn, "schema": "shop", "table": "items"})
    by_name = {c["name"]: c for c in cols["columns"]}
    assert by_name["id"]["key"] == "PRI" and by_name["id"]["nullable"] is False
    assert by_name["maybe"]["nullable"] is True and by_name["maybe"]["default"] in (None, "NULL")
    assert by_name["note"]["default"] in ("", "''")
    ab = [i for i in cols["indexes"] if i["name"] == "ab"]
    assert [(i["column"], i["seq"], i["unique"]) for i in ab] == [("a", 1, True), ("b", 2, True)]
    assert server.call("db_columns", {"connId": conn, "schema": "shop", "table": "nothing"}) == {"columns": [], "indexes": []}
    for name in ("a" * 65, "a-b", "a b", "", "表"):
        env = server.rpc("db_columns", {"connId": conn, "schema": "shop", "table": name})
        assert env["error"]["code"] == "bad_param" and "表名/库名包含非法字符" in env["error"]["message"], name
    assert server.call("db_columns", {"connId": conn, "schema": "shop", "table": "a" * 64}) == {"columns": [], "indexes": []}
    # The connection check comes before the name check.
    assert server.rpc("db_columns", {"connId": "NOPE", "table": "a-b"})["error"]["code"] == "not_found"
