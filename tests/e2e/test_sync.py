"""Asset sync between two real servers: a full one and a sync-only relay."""
import json
import sqlite3
import subprocess

import pytest

from peers import asset, bundle, db_rows, import_bundle, sid, sync_rpc


BUILTIN = "01J0PELORIXLOCALDEVICE0001"
MASTER = {"PELORIX_MASTER_KEY": "root-key-for-sync-tests"}
KEY_TEXT = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n"


def sync_call(server, cmd, args=None):
    env = sync_rpc(server, cmd, args)
    assert env["ok"], env
    return env["data"]


def group(id, name, parent=None):
    return {"id": id, "parentId": parent, "name": name}


@pytest.fixture
def relay(make_server):
    """A sync-only server whose vault is unlocked by its root key."""
    return make_server(args=["--sync-only"], env=MASTER)


@pytest.mark.parametrize("sync_only", [True, False], ids=["relay", "full"])
def test_import_counts_and_explains_every_record(make_server, sync_only):
    """A relay never says whether a path exists on its host; a full server warns of missing key files."""
    relay = make_server(args=["--sync-only"] if sync_only else [], env=MASTER)

    def unless_relay(*warnings):
        return [] if sync_only else list(warnings)

    parent, child, orphan, blank_group = sid(1), sid(2), sid(3), sid(4)
    hyphen = "01SYNC-E2E" + "0" * 16
    b = bundle(
        groups=[group(child, "Child", parent), group(parent, "Parent"), group(orphan, "Orphan", sid(90)),
                group(blank_group, "  "), group("short-id", "Bad", sid(91))],
        creds=[{"id": "synckey-" + sid(10), "name": "c1", "kind": "password", "secret": "pw"},
               {"id": "c2", "name": "c2", "kind": "private_key", "secret": json.dumps({"ref": "/nonexistent/key"})}],
        assets=[asset(sid(10), "a1", groupId=child, credId="synckey-" + sid(10)),
                asset(sid(11), "a2", groupId=blank_group),
                asset(sid(12), "a3", credId=sid(92)),
                asset(BUILTIN, "a4"),
                asset(hyphen, "a5"),
                asset(sid(13)[:25], "a6"),
                asset(sid(14), " "),
                asset(sid(15), "a8", authKind="key", keyPath="/nonexistent/id_rsa"),
                asset(sid(16), "a9", authKind="key", keyPath="/nonexistent/id_rsa", deletedAt=2000)])
    env = import_bundle(relay, b)
    assert env["ok"], env
    report = env["data"]
    assert report == {
        "groupsCreated": 3, "groupsUpdated": 0, "assetsCreated": 5, "assetsUpdated": 0,
        "credsCreated": 2, "credsUpdated": 0, "skippedNewer": 0, "refused": 6,
        "warnings": [
            "分组「Orphan」的上级分组不在本机，已作为顶级分组导入",
            "分组「  」未能导入：参数错误: 分组名称不能为空",
            "分组「Bad」的上级分组不在本机，已作为顶级分组导入",
            "分组「Bad」未能导入：参数错误: 非法 ID: short-id",
            *unless_relay("凭据「c2」引用的私钥文件 /nonexistent/key 在本机不存在，连接会失败"),
            "资产「a2」原属的分组不在本机，已导入到「未分组」",
            "资产「a3」关联的凭据不在本机，已解除关联（同步时没勾选「含凭据」？）",
            f"资产「a5」未能导入：参数错误: 非法 ID: {hyphen}",
            f"资产「a6」未能导入：参数错误: 非法 ID: {sid(13)[:25]}",
            "资产「 」未能导入：参数错误: 资产名称不能为空",
            *unless_relay("资产「a8」引用的私钥文件 /nonexistent/id_rsa 在本机不存在，连接会失败"),
        ]}
    rows = dict((r[0], r[1:]) for r in db_rows(relay, "select id, group_id, cred_id, deleted_at from asset"))
    assert rows[sid(10)] == (child, "synckey-" + sid(10), None)
    assert rows[sid(11)][0] is None and rows[sid(12)][1] is None and rows[sid(16)][2] == 2000
    assert rows[BUILTIN] == (None, None, None)
    assert db_rows(relay, "select parent_id from asset_group where id=?", child) == [(parent,)]
    hints = {r[0] for r in db_rows(relay, "select kek_hint from credential")}
    assert hints == {"master:0"}


def test_digest_lists_tombstones_but_not_the_builtin_and_keeps_its_origin(relay):
    empty = sync_call(relay, "sync_digest")
    assert empty["assets"] == [] and empty["protocol"] == 1 and empty["appVersion"] == "0.2.0"
    assert empty["desktop"] is False
    assert import_bundle(relay, bundle(assets=[
        asset(sid(1), "b", sort=2), asset(sid(2), "a", sort=2, deletedAt=5, username="root", credId=None)]))["ok"]
    digest = sync_call(relay, "sync_digest")
    assert [e["id"] for e in digest["assets"]] == [sid(2), sid(1)]  # by sort, then name
    assert digest["assets"][0] == {"id": sid(2), "name": "a", "kind": "ssh", "host": "10.0.0.1", "username": "root",
                                   "updatedAt": 1000, "deletedAt": 5, "hasCred": False, "groupId": None}
    relay.stop()
    relay.start()
    assert sync_call(relay, "sync_digest")["origin"] == digest["origin"] == empty["origin"]


def test_protocol_mismatch_writes_nothing(relay):
    env = import_bundle(relay, bundle([group(sid(1), "G")], [asset(sid(2), "x")], protocol=2))
    assert env["error"]["code"] == "unsupported"
    assert env["error"]["message"] == "不支持的操作: 同步协议版本不一致：本机 1，对端 2。请把两端升到同一版本后再同步。"
    assert db_rows(relay, "select count(*) from asset_group") == [(0,)]
    assert db_rows(relay, "select count(*) from asset") == [(1,)]


def test_locked_vault_stops_at_credentials_after_groups(make_server):
    locked = make_server(args=["--sync-only"])
    b = bundle([group(sid(1), "G")], [asset(sid(2), "x")],
               [{"id": "c", "name": "c", "kind": "password", "secret": "pw"}])
    assert import_bundle(locked, b)["error"]["code"] == "vault_locked"
    assert db_rows(locked, "select id from asset_group") == [(sid(1),)]
    assert db_rows(locked, "select count(*) from asset") == [(1,)]
    b["creds"] = []
    assert import_bundle(locked, b)["data"]["assetsCreated"] == 1


def test_sync_only_serves_the_three_sync_commands_alone(relay):
    for cmd in ("sync_token", "sync_link_get", "sync_origin", "asset_list"):
        assert sync_rpc(relay, cmd)["error"]["message"] == f"未找到: 未知命令: {cmd}"
    assert sync_call(relay, "sync_export", {"args": {"assetIds": [BUILTIN, sid(99)]}})["assets"] == []
    assert relay.post("/rpc", {"cmd": "sync_digest"}).status_code == 404


def make_library(full, tmp_path):
    """Groups, credentials and assets on the full server; returns their ids."""
    full.call("vault_init_master", {"password": "correct horse"})
    key = tmp_path / "id_test"
    key.write_text(KEY_TEXT)
    notes = tmp_path / "notes.txt"
    notes.write_text("not a key\n")
    top = full.call("group_create", {"name": "top"})["id"]
    sub = full.call("group_create", {"parentId": top, "name": "sub"})["id"]
    pw = full.call("credential_save", {"name": "pw", "kind": "password", "secret": "hunter2"})["id"]
    phrase = full.call("credential_save", {"name": "phrase", "kind": "passphrase", "secret": " open sesame "})["id"]
    by_ref = full.call("credential_save", {"name": "by-ref", "kind": "private_key",
                                           "secret": json.dumps({"ref": str(key)})})["id"]

    def create(name, **extra):
        args = {"kind": "ssh", "name": name, "host": "h"}
        args.update(extra)
        return full.call("asset_create", {"args": args})["id"]

    ids = {
        "pw": create("with-password", groupId=sub, authKind="password", credId=pw),
        "key": create("with-key", groupId=sub, authKind="key", keyPath=str(key), credId=phrase),
        "notes": create("key-is-notes", groupId=top, authKind="key", keyPath=str(notes)),
        "ref": create("with-key-ref", authKind="key", credId=by_ref),
    }
    return ids, {"top": top, "sub": sub, "pw": pw, "by_ref": by_ref, "key": str(key), "notes": str(notes)}


def test_export_carries_credentials_only_when_asked(make_server, tmp_path):
    full = make_server()
    ids, x = make_library(full, tmp_path)
    asked = [ids["pw"], BUILTIN, sid(99), ids["key"], ids["notes"], ids["ref"], ids["pw"]]

    bare = full.call("sync_export", {"args": {"assetIds": asked}})
    assert "hunter2" not in json.dumps(bare) and bare["creds"] == []
    assert [a["id"] for a in bare["assets"]] == [ids["pw"], ids["key"], ids["notes"], ids["ref"], ids["pw"]]
    assert sorted(g["id"] for g in bare["groups"]) == sorted([x["top"], x["sub"]])
    key_asset = bare["assets"][1]
    assert len(key_asset) == 17 and key_asset["keyPath"] == x["key"] and key_asset["optionsJson"] == "{}"

    full_export = full.call("sync_export", {"args": {"assetIds": asked, "withCreds": True}})
    creds = full_export["creds"]
    assert creds[0] == {"id": "synckey-" + ids["key"], "name": "with-key 的私钥", "kind": "private_key",
                        "secret": json.dumps({"key": KEY_TEXT, "passphrase": "open sesame"},
                                             separators=(",", ":"), ensure_ascii=False)}
    rest = {c["id"]: c for c in creds[1:]}
    assert set(rest) == {x["pw"], x["by_ref"]}
    assert rest[x["pw"]]["secret"] == "hunter2"
    assert json.loads(rest[x["by_ref"]]["secret"]) == {"key": KEY_TEXT}
    by_id = {a["id"]: a for a in full_export["assets"]}
    assert by_id[ids["key"]]["credId"] == "synckey-" + ids["key"] and by_id[ids["key"]]["keyPath"] is None
    # A key path whose file holds no private key keeps its path; the warning goes to the log only.
    assert by_id[ids["notes"]]["keyPath"] == x["notes"] and by_id[ids["notes"]]["credId"] is None
    full.stop()
    assert (f"导出警告：资产「key-is-notes」引用的私钥文件 {x['notes']} 读不到（参数错误: 文件内容不像私钥）"
            in full.log_text())


def test_export_reads_no_key_file_through_a_symbolic_link(make_server, tmp_path):
    """A key path chosen here that is a link, or passes through one, may
    since have been pointed elsewhere (at the host's own keys): an export
    reads no file through it, for an asset's key path and a credential's
    file reference alike, and keeps the path as stored."""
    full = make_server()
    full.call("vault_init_master", {"password": "correct horse"})
    chosen, host = tmp_path / "keys", tmp_path / "host"
    chosen.mkdir()
    host.mkdir()
    (chosen / "id_test").write_text(KEY_TEXT)
    host_key = KEY_TEXT.replace("b3BlbnNzaC1rZXktdjEAAAAA", "SG9zdCBrZXkgb2YgdGhlIHNlcnZlcg")
    (host / "id_test").write_text(host_key)
    (tmp_path / "key-link").symlink_to(chosen / "id_test")
    (tmp_path / "dir-link").symlink_to(chosen)
    paths = {"final link": str(tmp_path / "key-link"), "link on the way": str(tmp_path / "dir-link" / "id_test")}
    ids = {}
    for what, path in paths.items():
        ids[what] = full.call("asset_create", {"args": {"kind": "ssh", "name": what, "host": "h", "authKind": "key",
                                                        "keyPath": path}})["id"]
    by_ref = full.call("credential_save", {"name": "by-ref", "kind": "private_key",
                                           "secret": json.dumps({"ref": paths["final link"]})})["id"]
    ids["file reference"] = full.call("asset_create", {"args": {"kind": "ssh", "name": "ref", "host": "h",
                                                                "authKind": "key", "credId": by_ref}})["id"]
    (tmp_path / "key-link").unlink()
    (tmp_path / "key-link").symlink_to(host / "id_test")
    (tmp_path / "dir-link").unlink()
    (tmp_path / "dir-link").symlink_to(host)

    export = full.call("sync_export", {"args": {"assetIds": list(ids.values()), "withCreds": True}})
    assert "SG9zdCBrZXkgb2YgdGhlIHNlcnZlcg" not in json.dumps(export)
    by_id = {a["id"]: a for a in export["assets"]}
    for what, path in paths.items():
        assert (by_id[ids[what]]["keyPath"], by_id[ids[what]]["credId"]) == (path, None), what
    assert [json.loads(c["secret"]) for c in export["creds"]] == [{"ref": paths["final link"]}]
    full.stop()
    for path in paths.values():
        assert f"引用的私钥文件 {path} 读不到（参数错误: 路径经过符号链接，导出时不读取）" in full.log_text()


def test_export_imports_into_a_second_server_and_newer_local_copies_win(make_server, relay, tmp_path):
    full = make_server()
    ids, x = make_library(full, tmp_path)
    export = full.call("sync_export", {"args": {"assetIds": list(ids.values()), "withCreds": True}})
    report = import_bundle(relay, export)["data"]
    assert (report["groupsCreated"], report["credsCreated"], report["assetsCreated"], report["refused"]) == (2, 3, 4, 0)
    here = {e["id"]: e["updatedAt"] for e in full.call("sync_digest")["assets"]}
    there = {e["id"]: e["updatedAt"] for e in sync_call(relay, "sync_digest")["assets"]}
    assert here == there

    # The relay's copy is now older than a local edit: skipped unless forced.
    full.call("asset_update", {"args": {"id": ids["pw"], "name": "renamed"}})
    back = sync_call(relay, "sync_export", {"args": {"assetIds": [ids["pw"]]}})
    skipped = full.call("sync_import", {"args": {"bundle": back}})
    assert skipped["skippedNewer"] == 1 and skipped["warnings"][0].startswith("「renamed」本机这份更新（")
    forced = full.call("sync_import", {"args": {"bundle": back, "force": True}})
    assert forced["assetsUpdated"] == 1 and full.call("asset_get", {"id": ids["pw"]})["name"] == "with-password"


def host_key(tmp_path):
    """A private key the server's user can read, where a host key would be; its text."""
    path = tmp_path / "ssh_host_ed25519_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(path)], check=True)
    return str(path), path.read_text()


@pytest.mark.parametrize("sync_only", [True, False], ids=["relay", "full"])
def test_a_sync_token_reads_no_file_of_the_server(make_server, tmp_path, sync_only):
    """A path a peer stores travels as text and is never opened; one this server's user sets travels as the key."""
    peer = make_server(args=["--sync-only"] if sync_only else [], env=MASTER)
    path, secret_text = host_key(tmp_path)
    body = secret_text.splitlines()[1]
    ref = json.dumps({"ref": path})
    planted = bundle(assets=[asset(sid(1), "by-path", authKind="key", keyPath=path),
                             asset(sid(2), "by-ref", authKind="key", credId="c-ref")],
                     creds=[{"id": "c-ref", "name": "ref", "kind": "private_key", "secret": ref}])
    report = import_bundle(peer, planted)["data"]
    assert (report["assetsCreated"], report["credsCreated"], report["warnings"]) == (2, 1, [])
    wanted = {"assetIds": [sid(1), sid(2)], "withCreds": True}

    export = sync_call(peer, "sync_export", {"args": wanted})
    assert body not in json.dumps(export)
    assert [a["keyPath"] for a in export["assets"]] == [path, None]
    assert export["creds"] == [{"id": "c-ref", "name": "ref", "kind": "private_key", "secret": ref}]
    if sync_only:
        return

    # Through the sync endpoint a full server takes every command, and a path
    # set there is a peer's too.
    saved = sync_call(peer, "credential_save", {"name": "saved", "kind": "private_key", "secret": ref})["id"]
    made = sync_call(peer, "asset_create", {"args": {"kind": "ssh", "name": "made", "host": "h", "authKind": "key",
                                                     "keyPath": path, "credId": saved}})["id"]
    export = sync_call(peer, "sync_export", {"args": {"assetIds": [made], "withCreds": True}})
    assert body not in json.dumps(export) and export["assets"][0]["keyPath"] == path
    assert [c["secret"] for c in export["creds"]] == [ref]

    # Set again by this server's own user, through /rpc: now the key travels.
    peer.call("asset_update", {"args": {"id": sid(1), "keyPath": path}})
    peer.call("credential_update", {"args": {"id": "c-ref", "secret": path, "source": "file"}})
    export = peer.call("sync_export", {"args": wanted})
    assert export["assets"][0]["keyPath"] is None and export["assets"][0]["credId"] == "synckey-" + sid(1)
    assert [json.loads(c["secret"])["key"] for c in export["creds"]] == [secret_text, secret_text]
    peer.stop()
    assert f"导出警告：资产「made」的私钥文件路径 {path} 来自同步对端" in peer.log_text()


def test_peer_link_is_stored_and_outbound_sync_refused(server):
    assert server.call("sync_link_get") == {"url": "", "tokenKind": "server", "token": "", "insecure": False,
                                            "verifiedAt": 0, "lastError": None}
    stored = server.call("sync_link_set", {"args": {"url": " https://a.vantrel.app/ ", "tokenKind": "Box",
                                                    "token": " t0k ", "insecure": True}})
    assert stored == {"url": "https://a.vantrel.app/", "tokenKind": "server", "token": "t0k", "insecure": True,
                      "verifiedAt": 0, "lastError": None}
    kept = server.call("sync_link_set", {"args": {"url": "https://b.example"}})
    assert kept == dict(stored, url="https://b.example") == server.call("sync_link_get")
    refusal = "不支持的操作: 出站同步只在桌面版可用：舟台上的服务端是被同步的一端，不需要主动连别人"
    assert server.rpc("sync_pull")["error"]["code"] == "bad_param"
    for cmd, args in (("sync_pull", {"args": {"assetIds": []}}), ("sync_push", {"args": {"assetIds": ["x"]}}),
                      ("sync_remote_digest", None)):
        env = server.rpc(cmd, args)
        assert env["error"]["code"] == "unsupported" and env["error"]["message"] == refusal, cmd
