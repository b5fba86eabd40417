"""File commands, transfers and archives against the real binary, on a
local session and on an SSH session over a real sshd (our SFTP client and
remote commands). Every check looks at the files themselves on disk: the
sshd runs on this host, so the "remote" side is readable here too.
"""
import base64
import contextlib
import hashlib
import io
import json
import os
import shutil
import signal
import subprocess
import tarfile
import tempfile
import threading
import time
import zipfile

import pytest

from peers import USER, audit_rows, children, db, key_session, run_sshd, sha256


MIB = 1 << 20


@pytest.fixture(params=["local", "ssh"])
def target(request, server):
    """(session id, a directory the session's user owns, the session's kind)."""
    work = tempfile.mkdtemp(prefix="pelorix-e2e-files-")
    os.chmod(work, 0o755)
    if request.param == "local":
        sid = server.call("session_connect_local")["id"]
    else:
        sid = key_session(server, *request.getfixturevalue("sshd"))
        shutil.chown(work, USER)
    yield sid, work, request.param
    shutil.rmtree(work, ignore_errors=True)


def err(server, cmd, args):
    env = server.rpc(cmd, args)
    assert not env["ok"], env
    return env["error"]


def b64(data):
    return base64.b64encode(data).decode()


class ProgressEvents:
    """Collects "fs://progress" payloads from one /ws/events socket."""

    def __init__(self, server):
        self.ws = server.events_socket()
        self.items = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        with contextlib.suppress(Exception):
            while True:
                frame = json.loads(self.ws.recv())
                if frame["event"] == "fs://progress":
                    self.items.append(frame["payload"])

    def of_task(self, done_wanted=1, timeout=10):
        """Waits for `done_wanted` done events; returns the events grouped by task, in order."""
        deadline = time.time() + timeout
        while sum(e["done"] for e in self.items) < done_wanted and time.time() < deadline:
            time.sleep(0.02)
        tasks = {}
        for e in list(self.items):
            tasks.setdefault(e["taskId"], []).append(e)
        return list(tasks.values())

    def close(self):
        self.ws.close()


def check_cadence(events, reply, total, elapsed):
    """Rising counts, the done event last and only there, and no more than one
    in-between event per 200 ms of the call's `elapsed` seconds."""
    assert [e["done"] for e in events] == [False] * (len(events) - 1) + [True]
    counts = [e["transferred"] for e in events]
    # Each in-between event has more bytes than the one before; the done
    # event may repeat the last count when the last piece was reported.
    assert counts[:-1] == sorted(set(counts[:-1])) and counts == sorted(counts)
    assert counts[-1] == reply and all(e["total"] == total for e in events)
    assert len(events[0]["taskId"]) == 26
    assert len(events) - 1 <= elapsed / 0.2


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


def sftp_servers_of(sshd_dir):
    """Pids of the sftp-server processes that the sshd run in `sshd_dir` started."""
    pending, found = [int(open(os.path.join(sshd_dir, "sshd.pid")).read())], []
    while pending:
        pid = pending.pop()
        pending += children(pid)
        try:
            if open(f"/proc/{pid}/comm").read().strip() == "sftp-server":
                found.append(pid)
        except OSError:
            pass  # ended while we looked
    return found


def test_the_sessions_sftp_survives_bad_paths_and_comes_back_after_its_server_dies(server):
    """With the sftp subsystem in a process of its own, which a path holding
    a NUL byte or a packet past its limit would end."""
    if os.geteuid() != 0 or not os.path.exists("/usr/lib/openssh/sftp-server"):
        pytest.skip("needs root and openssh-sftp-server")
    with run_sshd(sftp="/usr/lib/openssh/sftp-server") as (port, d):
        sid = key_session(server, port, d)
        work = tempfile.mkdtemp(prefix="pelorix-e2e-sftp-")
        try:
            with open(f"{work}/hello", "wb") as f:
                f.write(b"hello")
            shutil.chown(work, USER)
            hello = {"path": f"{work}/hello", "size": 5, "contentBase64": b64(b"hello")}
            assert server.call("fs_read", {"sessionId": sid, "path": hello["path"]}) == hello

            e = err(server, "fs_read", {"sessionId": sid, "path": f"{work}/hello\u0000.txt"})
            assert e["code"] == "bad_param" and "路径含有空字符" in e["message"], e
            e = err(server, "fs_list", {"sessionId": sid, "path": "/" + "a" * 300_000})
            assert e["code"] == "sftp" and "SFTP 请求过大" in e["message"], e["message"][:200]
            assert server.call("fs_read", {"sessionId": sid, "path": hello["path"]}) == hello

            [pid] = sftp_servers_of(d)
            os.kill(pid, signal.SIGKILL)
            deadline = time.time() + 10
            while sftp_servers_of(d) and time.time() < deadline:
                time.sleep(0.02)
            # The end reaches the session as its channel closes, a moment after.
            time.sleep(0.5)
            listed = server.call("fs_list", {"sessionId": sid, "path": work})
            assert [x["name"] for x in listed] == ["hello"]
            assert len(sftp_servers_of(d)) == 1
            assert [x["status"] for x in server.call("session_list") if x["id"] == sid] == ["connected"]
        finally:
            shutil.rmtree(work, ignore_errors=True)


def test_session_and_payload_errors_come_before_any_work(server):
    path = {"path": "/tmp/x"}
    thin = ["fs_list", "fs_read", "fs_mkdir", "fs_checksum", "fs_extract"]
    for cmd in thin:
        assert err(server, cmd, {"sessionId": "", **path})["message"] == "参数错误: 缺少 sessionId", cmd
        assert err(server, cmd, {"sessionId": "NOPE", **path})["message"] == "未找到: 会话 NOPE", cmd
    assert err(server, "fs_delete", {"sessionId": "", "path": "/x", "isDir": True})["message"] == "参数错误: 缺少 sessionId"
    assert err(server, "fs_chmod", {"sessionId": "", "path": "/x", "mode": 1})["message"] == "参数错误: 缺少 sessionId"
    assert err(server, "fs_rename", {"sessionId": "", "from": "a", "to": "b"})["message"] == "参数错误: 缺少 sessionId"
    assert err(server, "fs_pack_download", {"sessionId": "", "remotePath": "a", "localPath": "b"})["message"] == \
        "参数错误: 缺少 sessionId"
    w = {"sessionId": "NOPE", "path": "/x"}
    assert err(server, "fs_write", {"args": {**w, "contentBase64": "aGk"}})["message"].startswith("参数错误: base64 解码失败")
    assert err(server, "fs_write", {"args": {**w, "contentBase64": "aGk="}})["code"] == "not_found"
    assert err(server, "fs_write", {"args": {**w, "sessionId": "", "contentBase64": "!"}})["message"] == \
        "参数错误: 缺少 sessionId"
    # The transfers do not test for an empty id: it is an unknown session.
    assert err(server, "fs_upload", {"sessionId": "", "localPath": "a", "remotePath": "b"})["message"] == "未找到: 会话 "
    assert err(server, "fs_download", {"sessionId": "", "remotePath": "a", "localPath": "b"})["message"] == "未找到: 会话 "


def test_read_limit_is_capped(server, tmp_path):
    sid = server.call("session_connect_local")["id"]
    big = tmp_path / "big"
    with open(big, "wb") as f:
        f.truncate(64 * MIB + 1)
    e = err(server, "fs_read", {"sessionId": sid, "path": str(big), "maxBytes": 1 << 40})
    assert e["code"] == "bad_param" and f"{64 * MIB + 1} > {64 * MIB}" in e["message"]


def test_64_mib_upload_and_download_with_progress(server, target, tmp_path):
    sid, work, _ = target
    src, back, remote = tmp_path / "src.bin", tmp_path / "back.bin", f"{work}/remote.bin"
    with open(src, "wb") as f:
        f.write(os.urandom(64 * MIB))
    events = ProgressEvents(server)
    try:
        t0 = time.monotonic()
        sent = server.call("fs_upload", {"sessionId": sid, "localPath": str(src), "remotePath": remote})
        elapsed = [time.monotonic() - t0]
        assert sent == 64 * MIB and sha256(remote) == sha256(src)
        t0 = time.monotonic()
        got = server.call("fs_download", {"sessionId": sid, "remotePath": remote, "localPath": str(back)})
        elapsed.append(time.monotonic() - t0)
        assert got == 64 * MIB and sha256(back) == sha256(src)
        tasks = events.of_task(done_wanted=2)
    finally:
        events.close()
    assert len(tasks) == 2
    for task, seconds in zip(tasks, elapsed):
        check_cadence(task, 64 * MIB, 64 * MIB, seconds)

    # Download opens the remote file first: a missing one creates nothing here.
    missing = tmp_path / "never"
    assert err(server, "fs_download", {"sessionId": sid, "remotePath": f"{work}/none", "localPath": str(missing)})
    assert not missing.exists()


def test_resume_after_truncation_sends_only_the_rest(server, target, tmp_path):
    sid, work, _ = target
    src, remote = tmp_path / "src.bin", f"{work}/part.bin"
    with open(src, "wb") as f:
        f.write(os.urandom(8 * MIB))
    server.call("fs_upload", {"sessionId": sid, "localPath": str(src), "remotePath": remote})
    os.truncate(remote, 3 * MIB)
    # Bytes the resume must keep: a rewrite from the start would replace them.
    with open(remote, "r+b") as f:
        f.write(b"KEPT")
    events = ProgressEvents(server)
    try:
        t0 = time.monotonic()
        sent = server.call("fs_upload", {"sessionId": sid, "localPath": str(src), "remotePath": remote, "resume": True})
        elapsed = time.monotonic() - t0
        [task] = events.of_task()
    finally:
        events.close()
    assert sent == 8 * MIB and os.path.getsize(remote) == 8 * MIB
    with open(remote, "rb") as r, open(src, "rb") as s:
        assert r.read(4) == b"KEPT"
        s.seek(4)
        assert r.read() == s.read()
    check_cadence(task, 8 * MIB, 8 * MIB, elapsed)
    assert task[0]["transferred"] > 3 * MIB


def make_archives(work):
    """One archive of each kind holding inner/f.txt; returns {path: expected destination}."""
    out = {}
    payload = b"archived bytes\n"
    # One per program and compression; the other suffixes' lines are unit-tested.
    for name, mode in [("g.tar.gz", "w:gz"), ("t.TGZ", "w:gz"), ("b.tbz2", "w:bz2"), ("x.tar.xz", "w:xz"),
                       ("p.tar", "w")]:
        with tarfile.open(f"{work}/{name}", mode) as t:
            info = tarfile.TarInfo("inner/f.txt")
            info.size = len(payload)
            t.addfile(info, io.BytesIO(payload))
        out[f"{work}/{name}"] = f"{work}/{name.split('.')[0]}"
    with zipfile.ZipFile(f"{work}/Photos.ZIP", "w") as z:
        z.writestr("inner/f.txt", payload)
    out[f"{work}/Photos.ZIP"] = f"{work}/Photos"
    for p in out:
        shutil.chown(p, os.stat(work).st_uid)
    return out, payload


def test_extract_each_archive_kind(server, target):
    sid, work, kind = target
    archives, payload = make_archives(work)
    for path, dest in archives.items():
        assert server.call("fs_extract", {"sessionId": sid, "path": path}) == dest, path
        assert open(f"{dest}/inner/f.txt", "rb").read() == payload, path
        assert os.path.exists(path)
    before = sorted(os.listdir(work))
    e = err(server, "fs_extract", {"sessionId": sid, "path": f"{work}/notes.txt"})
    assert e["code"] == "bad_param" and "不支持的压缩格式" in e["message"]
    assert sorted(os.listdir(work)) == before  # not even the mkdir ran
    e = err(server, "fs_extract", {"sessionId": sid, "path": f"{work}/broken.tar"})
    assert e["code"] == "sftp" and e["message"].startswith("SFTP 错误: 解压失败：")

    if kind == "ssh":
        # A relative name that starts with "-" is a file to unzip too; it
        # resolves in the SSH user's home, where the command runs.
        home = os.path.expanduser(f"~{USER}")
        name = f"-e2e-{os.getpid()}-{time.time_ns()}"
        try:
            with zipfile.ZipFile(f"{home}/{name}.zip", "w") as z:
                z.writestr("f.txt", payload)
            assert server.call("fs_extract", {"sessionId": sid, "path": f"{name}.zip"}) == f"./{name}"
            assert open(f"{home}/{name}/f.txt", "rb").read() == payload
        finally:
            shutil.rmtree(f"{home}/{name}", ignore_errors=True)
            with contextlib.suppress(FileNotFoundError):
                os.unlink(f"{home}/{name}.zip")


def pack_leftovers():
    return {n for n in os.listdir("/tmp") if n.startswith("pelorix-pack-")}


def failed_pack_leftover(name):
    """Whether /tmp/name is what a failed tar leaves: a finished, empty archive
    (the command keeps it). An archive still being written does not read."""
    try:
        with tarfile.open(f"/tmp/{name}") as t:
            return t.getmembers() == []
    except (OSError, tarfile.TarError, EOFError):
        return False


@pytest.mark.parametrize("name", ["it's a \"quoted\" $dir `x`", "--checkpoint-action=exec=touch MARK",
                                  "--use-compress-program=touch MARK"])
def test_pack_download_keeps_odd_names_as_names(server, target, tmp_path, name):
    sid, work, _ = target
    source = f"{work}/{name}"
    os.mkdir(source)
    with open(f"{source}/f.txt", "w") as f:
        f.write("packed")
    subprocess.run(["chown", "-R", str(os.stat(work).st_uid), source], check=True)
    before = pack_leftovers()
    local = tmp_path / "out.tar.gz"
    events = ProgressEvents(server)
    try:
        size = server.call("fs_pack_download", {"sessionId": sid, "remotePath": source + "/", "localPath": str(local)})
        [task] = events.of_task()
    finally:
        events.close()
    assert size == os.path.getsize(local) and task[-1]["transferred"] == size
    with tarfile.open(local) as t:
        names = t.getnames()
        assert {n.removeprefix("./").split("/")[0] for n in names} == {name}, names
        member = next(m for m in t.getmembers() if m.name.endswith("/f.txt"))
        assert t.extractfile(member).read() == b"packed"
    for where in (work, os.path.expanduser("~"), f"/home/{USER}"):
        assert not os.path.exists(f"{where}/MARK"), where
    # Our archive is gone from the target's /tmp. Packs of tests running
    # beside this one come and go; only ours would stay.
    new = pack_leftovers() - before
    deadline = time.time() + 60
    while time.time() < deadline and any(
            os.path.exists(f"/tmp/{n}") and not failed_pack_leftover(n) for n in new):
        time.sleep(0.1)
    assert not [n for n in new if os.path.exists(f"/tmp/{n}") and not failed_pack_leftover(n)]


def test_pack_of_a_missing_path_fails_before_any_copy(server, target, tmp_path):
    sid, work, _ = target
    local = tmp_path / "never.tar.gz"
    before = pack_leftovers()
    events = ProgressEvents(server)
    try:
        e = err(server, "fs_pack_download", {"sessionId": sid, "remotePath": f"{work}/missing", "localPath": str(local)})
        time.sleep(0.3)
        assert events.items == []
    finally:
        events.close()
        # tar's empty archive stays on the target by design; tidy it here.
        for n in pack_leftovers() - before:
            if failed_pack_leftover(n):
                os.unlink(f"/tmp/{n}")
    assert e["code"] == "sftp" and e["message"].startswith("SFTP 错误: 远端打包失败：") and "missing" in e["message"]
    assert not local.exists()
