"""Assets, groups, snippets, known hosts, key files and the audit log through /rpc."""
import json
import re
import sqlite3

import pytest

from peers import asset, bundle, import_bundle, sid


BUILTIN = "01J0PELORIXLOCALDEVICE0001"


def error(env):
    assert not env["ok"], env
    return env["error"]["code"], env["error"]["message"]


def test_asset_lifecycle(server):
    created = server.call("asset_create", {"args": {"kind": "ssh", "name": "  web-01 \u3000", "host": "10.0.0.7",
                                                    "port": 22, "options": {"b": 1, "a": 2}}})
    assert list(created) == sorted(created) and len(created) == 18
    assert created["name"] == "web-01" and created["sort"] == 0 and created["builtin"] is False
    assert created["createdAt"] == created["updatedAt"] and created["deletedAt"] is None
    assert created["tags"] == "" and created["note"] == "" and created["username"] is None
    assert list(created["options"]) == ["a", "b"]
    assert error(server.rpc("asset_create", {"args": {"kind": "ssh", "name": " \t"}})) == \
        ("bad_param", "参数错误: 资产名称不能为空")

    listed = server.call("asset_list")
    assert [a["id"] for a in listed] == [BUILTIN, created["id"]]
    assert [a["name"] for a in server.call("asset_search", {"q": "WEB"})] == ["web-01"]
    assert [a["name"] for a in server.call("asset_search", {"q": "0.0.7"})] == ["web-01"]

    aid = created["id"]
    updated = server.call("asset_update", {"args": {"id": aid, "name": "   ", "host": None}})
    assert updated["name"] == "" and updated["host"] is None and updated["port"] == 22
    assert updated["options"] == {"a": 2, "b": 1}
    assert error(server.rpc("asset_update", {"args": {"id": "nope"}})) == ("not_found", "未找到: 资产 nope")

    assert server.call("asset_delete", {"id": aid}) is None
    assert [a["id"] for a in server.call("asset_list")] == [BUILTIN]
    assert server.call("asset_search", {"q": ""}) == server.call("asset_list")
    gone = server.call("asset_get", {"id": aid})
    assert gone["deletedAt"] is not None and gone["updatedAt"] == updated["updatedAt"]
    assert error(server.rpc("asset_delete", {"id": BUILTIN})) == \
        ("bad_param", "参数错误: 「当前设备」是内置资产，不能删除")


@pytest.mark.parametrize("args, message", [
    ({"kind": "ssh", "name": "x"}, "参数错误: 参数 args: invalid type: null, expected struct AssetCreateArgs"),
    ({"args": {"name": "x"}}, "参数错误: 参数 args: missing field `kind`"),
    ({"args": {"kind": "ssh", "name": "x", "port": 22.5}}, None),
    ({"args": {"kind": "ssh", "name": "x", "groupId": "nope"}}, None),
])
def test_asset_create_refusals_store_nothing(server, args, message):
    code, text = error(server.rpc("asset_create", args))
    if message:
        assert (code, text) == ("bad_param", message)
    else:
        assert code in ("bad_param", "db")
    assert len(server.call("asset_list")) == 1


def test_groups_tree(server):
    a = server.call("group_create", {"name": "A"})
    assert a["parent_id"] is None and a["sort"] == 0 and list(a) == sorted(a)
    b = server.call("group_create", {"parent_id": a["id"], "name": "B"})
    c = server.call("group_create", {"parentId": b["id"], "name": "C"})
    assert b["parent_id"] == a["id"]
    assert error(server.rpc("group_create", {"parentId": "", "name": "x"}))[0] == "db"

    assert error(server.rpc("group_update", {"id": a["id"], "parentId": c["id"]})) == \
        ("bad_param", "参数错误: 不允许把分组移动到自己的后代下")
    assert error(server.rpc("group_update", {"id": a["id"], "parentId": a["id"]})) == \
        ("bad_param", "参数错误: 父级不能是自己")
    renamed = server.call("group_update", {"id": c["id"], "name": "C2", "parentId": None})
    assert renamed["parent_id"] == b["id"] and renamed["name"] == "C2"
    assert server.call("group_update", {"id": c["id"], "parentId": ""})["parent_id"] is None
    assert error(server.rpc("group_update", {"id": "nope"})) == ("not_found", "未找到: 分组 nope")

    asset = server.call("asset_create", {"args": {"kind": "ssh", "name": "in-b", "groupId": b["id"]}})
    assert server.call("group_delete", {"id": a["id"]}) is None
    assert [g["name"] for g in server.call("group_list")] == ["C2"]
    assert server.call("asset_get", {"id": asset["id"]})["groupId"] is None
    assert server.call("group_delete", {"id": "nope"}) is None


def test_snippets(server):
    assert server.call("snippet_list") == []
    body = "cd /srv && \\\n  ls -la  \n"
    s = server.call("snippet_create", {"name": "zeta", "body": body})
    assert s["body"] == body and s["group_id"] is None and len(s) == 7
    server.call("snippet_create", {"name": "Alpha", "body": ""})
    assert error(server.rpc("snippet_create", {"name": "x"}))[0] == "bad_param"
    assert error(server.rpc("snippet_update", {"id": s["id"], "body": "y"}))[0] == "bad_param"
    assert server.call("snippet_update", {"id": s["id"], "name": "zeta", "body": "pwd"}) is None
    assert server.call("snippet_update", {"id": "nope", "name": "n", "body": "b"}) is None
    rows = server.call("snippet_list")
    assert [r["name"] for r in rows] == ["Alpha", "zeta"] and rows[1]["body"] == "pwd"
    assert server.call("snippet_delete", {"id": s["id"]}) is None
    assert len(server.call("snippet_list")) == 1


def test_known_hosts(server):
    accept = {"host": "h", "port": 22, "keyType": "ssh-ed25519", "fingerprint": "SHA256:one"}
    assert server.call("known_host_accept", accept) is None
    first = server.call("known_host_list")
    assert len(first) == 1 and list(first[0]) == ["addedAt", "fingerprint", "host", "id", "keyType", "port"]
    server.call("known_host_accept", {**accept, "fingerprint": "SHA256:two"})
    server.call("known_host_accept", {"host": "h", "port": 22, "key_type": "ssh-rsa", "fingerprint": "SHA256:r"})
    rows = server.call("known_host_list")
    assert len(rows) == 2
    same = next(r for r in rows if r["keyType"] == "ssh-ed25519")
    assert same["id"] == first[0]["id"] and same["fingerprint"] == "SHA256:two"
    for port in ("22", 22.5, None, 2 ** 31):
        assert error(server.rpc("known_host_accept", {**accept, "port": port}))[0] == "bad_param", port
    assert server.call("known_host_remove", {"id": same["id"]}) is None
    assert server.call("known_host_remove", {"id": "nope"}) is None
    assert [r["keyType"] for r in server.call("known_host_list")] == ["ssh-rsa"]


def test_key_files(server, tmp_path):
    saved = server.call("asset_save_key_file", {"content": "\n  -----BEGIN KEY-----\nabc\n-----END KEY-----  \n\n"})
    path = saved["path"]
    # Relative to the data directory, so the directory can move with its keys.
    assert re.fullmatch(r"keys/[0-9A-Z]{26}\.pem", path), path
    assert (server.data_dir / path).read_text() == "-----BEGIN KEY-----\nabc\n-----END KEY-----\n"
    assert server.call("asset_read_key_file", {"path": path}) == "-----BEGIN KEY-----\nabc\n-----END KEY-----\n"
    assert error(server.rpc("asset_save_key_file", {"content": " \n "})) == ("bad_param", "参数错误: 私钥内容为空")
    for refused in ("/proc/self/environ", str(server.data_dir / "data.db")):
        assert error(server.rpc("asset_read_key_file", {"path": refused}))[0] == "bad_param", refused
    assert error(server.rpc("asset_read_key_file", {"path": str(tmp_path)}))[0] == "io"
    # Cut at the NUL, the path would name the key file saved above.
    assert error(server.rpc("asset_read_key_file", {"path": path + "\u0000.bak"})) == \
        ("bad_param", "参数错误: 路径含有空字符")
    big = tmp_path / "big"
    big.write_bytes(b"k" * 65537)
    assert error(server.rpc("asset_read_key_file", {"path": str(big)})) == \
        ("bad_param", "参数错误: 文件超过 64KB，不是私钥")


def test_audit_query(server):
    db = sqlite3.connect(server.data_dir / "data.db")
    rows = [(5, "s1", "a1", "user", "connect", '{"asset":"web"}', None),
            (5, "s1", None, "ai", "exec", '{"tool":"x"}', 0),
            (6, "", None, "ai", "exec", "not json", 1)]
    rows += [(1, None, None, "user", "mount", "{}", 0)] * 250
    db.executemany("INSERT INTO audit_log(ts, session_id, asset_id, source, kind, payload_json, exit_code)"
                   " VALUES(?,?,?,?,?,?,?)", rows)
    db.commit()
    db.close()

    def q(**args):
        return server.call("audit_query", {"args": args})

    newest = q(limit=3)
    assert [e["id"] for e in newest] == [3, 2, 1]
    assert list(newest[0]) == ["assetId", "durationMs", "exitCode", "id", "kind", "payload", "sessionId",
                               "source", "ts"]
    assert newest[0]["payload"] is None and newest[2]["payload"] == {"asset": "web"}
    assert len(q()) == 200 and len(q(limit=1001)) == 200 and len(q(limit=0)) == 200 and len(q(limit=1000)) == 253
    assert len(q(offset=200)) == 53 and q(offset=1000) == []
    assert [e["id"] for e in q(sessionId="s1")] == [2, 1]
    assert [e["id"] for e in q(sessionId="")] == [3]
    assert [e["id"] for e in q(source="ai", kind="exec")] == [3, 2]
    assert q(kind="%") == []
    assert error(server.rpc("audit_query", {}))[0] == "bad_param"


def test_options_nested_a_million_deep_read_as_damaged_and_connect_with_defaults(server):
    # Anyone with the sync token can import such a text; it must reach every
    # reader of options as a damaged field, never as a crash.
    from conftest import free_port
    deep = '{"a":' + "[" * 10**6 + "]" * 10**6 + "}"
    local = asset(sid(1), "深的本地", kind="local", host=None, optionsJson=deep)
    redis = asset(sid(2), "深的 Redis", kind="redis", host="127.0.0.1", port=free_port(), optionsJson=deep)
    env = import_bundle(server, bundle(assets=[local, redis]))
    assert env["ok"], env
    assert server.call("session_connect", {"args": {"assetId": sid(1)}})["status"] == "connected"
    assert "Redis 连接失败: Connection refused" in error(server.rpc("db_connect", {"args": {"assetId": sid(2)}}))[1]
    assert [a["options"] for a in server.call("asset_list") if a["id"] == sid(1)] == [{}]
    server.wait_log("坏 JSON 字段已兜底", count=3)
    assert server.proc.poll() is None
