"""File commands against the real binary, on a
local session and on an SSH session over a real sshd (our SFTP client and
remote commands). Every check looks at the files themselves on disk: the
sshd runs on this host, so the "remote" side is readable here too.
"""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import tempfile

import pytest

from test_sessions import USER, audit_rows, db, insert_asset, sshd  # noqa: F401 (fixture)

MIB = 1 << 20


@pytest.fixture(params=["local", "ssh"])
def target(request, server):
    """(session id, a directory the session's user owns, the session's kind)."""
    work = tempfile.mkdtemp(prefix="pelorix-e2e-files-")
    os.chmod(work, 0o755)
    if request.param == "local":
        sid = server.call("session_connect_local")["id"]
    else:
        port, d = request.getfixturevalue("sshd")
        key = os.path.join(d, "client_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        os.rename(key + ".pub", os.path.join(d, "authorized_keys"))
        insert_asset(server, "ASSET-FILES", host="127.0.0.1", port=port, username=USER, auth_kind="key",
                     key_path=key, options_json='{"autoAcceptUnknownHost":true}')
        sid = server.call("session_connect", {"args": {"assetId": "ASSET-FILES"}})["id"]
        shutil.chown(work, USER)
    yield sid, work, request.param
    shutil.rmtree(work, ignore_errors=True)


def err(server, cmd, args):
    env = server.rpc(cmd, args)
    assert not env["ok"], env
    return env["error"]


def b64(data):
    return base64.b64encode(data).decode()


def test_file_commands_on_the_target(server, target):
    sid, work, kind = target
    d = f"{work}/sub"
    assert server.call("fs_mkdir", {"sessionId": sid, "path": d}) is None
    f = f"{d}/a.txt"

    def write(data, **extra):
        return server.call("fs_write", {"args": {"sessionId": sid, "path": f, "contentBase64": b64(data), **extra}})

    # Backup: absent counts as true, false skips it, sudo changes nothing.
    assert write(b"one") is None
    assert not os.path.exists(f + ".pelorix-bak")
    write(b"two")
    assert open(f + ".pelorix-bak", "rb").read() == b"one"
    write(b"three", backup=False, sudo=True)
    assert open(f, "rb").read() == b"three" and open(f + ".pelorix-bak", "rb").read() == b"one"
    write(b"")
    assert open(f, "rb").read() == b""
    payloads = [json.loads(p) for s, _, src, p in audit_rows(server, "write_file") if s == sid and src == "user"]
    assert [p["bytes"] for p in payloads] == [3, 3, 5, 0] and all(p["path"] == f for p in payloads)
    with db(server) as c:
        assert c.execute("SELECT payload_json FROM audit_log WHERE kind='write_file' LIMIT 1").fetchone()[0] == \
            json.dumps({"bytes": 3, "path": f}, separators=(",", ":"), ensure_ascii=False)

    content = os.urandom(1000)
    write(content)
    got = server.call("fs_read", {"sessionId": sid, "path": f})
    assert got == {"path": f, "size": 1000, "contentBase64": b64(content)}
    assert server.call("fs_read", {"session_id": sid, "path": f, "max_bytes": 1000})["size"] == 1000
    e = err(server, "fs_read", {"sessionId": sid, "path": f, "maxBytes": 999})
    assert e["code"] == "bad_param" and "1000 > 999" in e["message"]

    assert server.call("fs_checksum", {"sessionId": sid, "path": f}) == hashlib.sha256(content).hexdigest()
    assert server.call("fs_checksum", {"sessionId": sid, "path": f, "algo": "MD5"}) == hashlib.md5(content).hexdigest()
    e = err(server, "fs_checksum", {"sessionId": sid, "path": f, "algo": "sha1"})
    assert e["code"] == "bad_param" and "不支持的校验算法" in e["message"]

    assert server.call("fs_chmod", {"sessionId": sid, "path": f, "mode": 493}) is None
    assert os.stat(f).st_mode & 0o7777 == 0o755
    assert err(server, "fs_chmod", {"sessionId": sid, "path": f, "mode": "755"})["code"] == "bad_param"

    listed = server.call("fs_list", {"sessionId": sid, "path": d})
    entry = next(x for x in listed if x["name"] == "a.txt")
    assert set(entry) == {"name", "path", "kind", "size", "mode", "owner", "group", "mtime", "symlinkTarget"}
    assert entry["path"] == f and entry["kind"] == "file" and entry["size"] == 1000 and entry["mtime"] > 0
    if kind == "ssh":
        assert entry["mode"] == "755" and entry["owner"] == USER

    g = f"{d}/b.txt"
    assert server.call("fs_rename", {"sessionId": sid, "from": f, "to": g}) is None
    assert os.path.exists(g) and not os.path.exists(f)
    assert err(server, "fs_delete", {"sessionId": sid, "path": g})["code"] == "bad_param"
    assert server.call("fs_delete", {"sessionId": sid, "path": g, "isDir": False}) is None
    assert not os.path.exists(g)


def test_session_and_payload_errors_come_before_any_work(server):
    path = {"path": "/tmp/x"}
    thin = ["fs_list", "fs_read", "fs_mkdir", "fs_checksum"]
    for cmd in thin:
        assert err(server, cmd, {"sessionId": "", **path})["message"] == "参数错误: 缺少 sessionId", cmd
        assert err(server, cmd, {"sessionId": "NOPE", **path})["message"] == "未找到: 会话 NOPE", cmd
    assert err(server, "fs_delete", {"sessionId": "", "path": "/x", "isDir": True})["message"] == "参数错误: 缺少 sessionId"
    assert err(server, "fs_chmod", {"sessionId": "", "path": "/x", "mode": 1})["message"] == "参数错误: 缺少 sessionId"
    assert err(server, "fs_rename", {"sessionId": "", "from": "a", "to": "b"})["message"] == "参数错误: 缺少 sessionId"
    w = {"sessionId": "NOPE", "path": "/x"}
    assert err(server, "fs_write", {"args": {**w, "contentBase64": "aGk"}})["message"].startswith("参数错误: base64 解码失败")
    assert err(server, "fs_write", {"args": {**w, "contentBase64": "aGk="}})["code"] == "not_found"
    assert err(server, "fs_write", {"args": {**w, "sessionId": "", "contentBase64": "!"}})["message"] == \
        "参数错误: 缺少 sessionId"


def test_read_limit_is_capped(server, tmp_path):
    sid = server.call("session_connect_local")["id"]
    big = tmp_path / "big"
    with open(big, "wb") as f:
        f.truncate(64 * MIB + 1)
    e = err(server, "fs_read", {"sessionId": sid, "path": str(big), "maxBytes": 1 << 40})
    assert e["code"] == "bad_param" and f"{64 * MIB + 1} > {64 * MIB}" in e["message"]
