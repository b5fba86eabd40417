"""Store, vault and sync token through the real binary."""
import os
import shutil
import signal
import sqlite3
import subprocess

import requests

from conftest import BIN


def token_cli(data_dir, *extra):
    return subprocess.run([BIN, "token", "--data-dir", str(data_dir), *extra],
                          capture_output=True, text=True, timeout=60)


def test_token_subcommands(tmp_path):
    d = tmp_path / "fresh"
    first = token_cli(d)
    assert first.returncode == 0, first.stderr
    token = first.stdout
    assert token.endswith("\n") and token.count("\n") == 1 and len(token.strip()) == 43
    assert (d / "data.db").exists()
    assert "⚠️ 等价于本实例的完整控制权" in first.stderr
    assert token_cli(d).stdout == token
    rotated = subprocess.run([BIN, "--data-dir", str(d), "rotate-token"], capture_output=True, text=True)
    assert rotated.returncode == 0 and rotated.stdout != token
    assert "已重新生成同步令牌" in rotated.stderr
    only = token_cli(d, "--sync-only")
    assert only.stdout == rotated.stdout and "只做资产同步（只认 sync_digest" in only.stderr
    blocked = tmp_path / "file"
    blocked.write_text("x")
    bad = token_cli(blocked / "sub")
    assert bad.returncode == 1 and bad.stdout == "" and bad.stderr.startswith("读取同步令牌失败: ")


def test_fresh_start_creates_schema_asset_and_token(make_server):
    s = make_server()
    s.stop()
    db = sqlite3.connect(s.data_dir / "data.db")
    tables = {r[0] for r in db.execute("select name from sqlite_master where type='table'")}
    assert {"asset", "setting", "credential", "known_host"} <= tables
    row = db.execute("select name, kind, builtin from asset where id='01J0PELORIXLOCALDEVICE0001'").fetchone()
    assert row == ("当前设备", "local", 1)
    token = db.execute("select value from setting where key='sync.token'").fetchone()[0]
    db.close()
    s.start()
    s.stop()
    db = sqlite3.connect(s.data_dir / "data.db")
    assert db.execute("select value from setting where key='sync.token'").fetchone()[0] == token
    assert db.execute("select count(*) from asset").fetchone()[0] == 1
    db.close()
    assert oct(os.stat(s.data_dir).st_mode & 0o777) == "0o700"
    assert oct(os.stat(s.data_dir / "data.db").st_mode & 0o777) == "0o600"


def test_sync_endpoint_token_check(make_server):
    s = make_server()
    token = s.call("sync_token")
    body = {"cmd": "app_platform"}
    cases = [
        ({}, 401, "操作被拒绝: 缺少同步令牌"),
        ({"x-pelorix-sync-token": token[:-1]}, 401, "操作被拒绝: 同步令牌不正确"),
        ({"x-pelorix-sync-token": token[:-1] + ("A" if token[-1] != "A" else "B")}, 401, "操作被拒绝: 同步令牌不正确"),
        ({"x-pelorix-sync-token": token, "x-vq-user-id": "u1"}, 200, None),
    ]
    for headers, status, message in cases:
        r = s.post("/sync/rpc", body, headers=headers)
        assert r.status_code == status, headers
        if message:
            assert r.json()["error"]["message"] == message
        else:
            assert r.json() == {"data": "linux", "ok": True}
    # The token is checked before the body is read; the media type, which
    # the header alone shows, before the token.
    json_type = {"Content-Type": "application/json"}
    for headers, status in [(json_type, 401), ({**json_type, "x-pelorix-sync-token": token}, 400),
                            ({"Content-Type": "text/plain"}, 415)]:
        assert requests.post(s.base + "/sync/rpc", data=b"{", headers=headers).status_code == status, headers
    new = s.call("sync_token_rotate")
    assert s.post("/sync/rpc", body, headers={"x-pelorix-sync-token": token}).status_code == 401
    assert s.post("/sync/rpc", body, headers={"x-pelorix-sync-token": new}).status_code == 200
    origin = s.call("sync_origin")
    assert len(origin) == 8 and all(c in "0123456789abcdef" for c in origin) and s.call("sync_origin") == origin


def test_sync_only_mode_has_three_commands(make_server):
    s = make_server(args=["--sync-only"])
    assert s.healthz()["commands"] == 3
    token = token_cli(s.data_dir).stdout.strip()
    r = s.post("/sync/rpc", {"cmd": "asset_list"}, headers={"x-pelorix-sync-token": token})
    assert r.status_code == 200 and r.json()["error"]["message"] == "未找到: 未知命令: asset_list"


def test_vault_flow(make_server):
    s = make_server()
    assert s.call("vault_status") == {"autoLockMinutes": 30, "initialized": False, "mode": "not_init", "unlocked": False}
    short = s.rpc("vault_init_master", {"password": "short"})
    assert short["ok"] is False and "主密码至少 8 位" in short["error"]["message"]
    s.call("vault_init_master", {"password": "correct horse"})
    assert s.call("vault_status")["unlocked"] is True
    assert s.healthz()["vault"]["initialized"] is True
    cred_id = s.call("credential_save", {"name": "db", "kind": "password", "secret": "s3cret!"})["id"]
    listed = s.call("vault_list_credentials")
    assert any(c["id"] == cred_id for c in listed)
    assert "s3cret!" in str(s.call("vault_reveal_credential", {"id": cred_id}))
    s.call("vault_lock")
    assert s.rpc("vault_reveal_credential", {"id": cred_id})["error"]["code"] == "vault_locked"
    assert s.rpc("vault_unlock", {"password": "wrong password"})["error"]["code"] == "bad_master_password"
    s.call("vault_unlock", {"password": "correct horse"})
    s.call("vault_change_password", {"oldPassword": "correct horse", "newPassword": "battery staple"})
    s.call("vault_lock")
    s.call("vault_unlock", {"password": "battery staple"})
    assert "s3cret!" in str(s.call("vault_reveal_credential", {"id": cred_id}))
    info = s.call("app_info")
    assert isinstance(info, dict)


def test_root_key_unlocks_at_start(make_server):
    s = make_server(env={"PELORIX_MASTER_KEY": "root-key-for-tests"})
    st = s.call("vault_status")
    assert st["initialized"] is True and st["unlocked"] is True
    environ = open(f"/proc/{s.proc.pid}/environ", "rb").read()
    assert b"root-key-for-tests" not in environ  # the inherited copy is wiped
    s.stop()
    s.start()
    assert s.call("vault_status")["unlocked"] is True
    assert "root-key-for-tests" not in s.log_text()


def test_acknowledged_setting_writes_survive_kill_9(make_server):
    s = make_server()
    tokens = [s.call("sync_token_rotate") for _ in range(20)]
    s.proc.send_signal(signal.SIGKILL)
    s.proc.wait()
    s.start()
    assert s.call("sync_token") == tokens[-1]


def test_after_a_stop_data_db_alone_holds_every_row(make_server, tmp_path):
    s = make_server()
    # The token subcommands open the store beside the running server.
    rotated = subprocess.run([BIN, "rotate-token", "--data-dir", str(s.data_dir)], capture_output=True, text=True,
                             timeout=30)
    assert rotated.returncode == 0, rotated.stderr
    token = rotated.stdout.strip()
    assert s.call("sync_token") == token
    s.call("group_create", {"name": "kept"})
    assert s.stop() == 0
    assert sorted(p.name for p in s.data_dir.glob("data.db*")) == ["data.db"], "the log is folded in and removed"
    copy = tmp_path / "copy.db"
    shutil.copyfile(s.data_dir / "data.db", copy)
    out = subprocess.run(["sqlite3", str(copy), "SELECT name FROM asset_group; "
                          "SELECT value FROM setting WHERE key = 'sync.token';"],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0 and out.stdout.split() == ["kept", token], out.stderr
