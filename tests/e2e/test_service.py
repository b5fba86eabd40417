"""Running the server as a service for months: a data directory that can be
backed up under load and restored elsewhere with its key logins, local
terminals for a system user without a home, WARN lines for what fails,
stop signals that keep every acknowledged row, and the bound port."""
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest
import requests

from conftest import BIN, Server, free_port
from peers import DB_USER, USER, WIN_USER, insert_asset, poll, redis_connect, run_mariadb, run_redis

MASTER = "master-password-1"
BUILTIN = "01J0PELORIXLOCALDEVICE0001"


class Writers:
    """Eight clients creating snippets as fast as the server answers; each
    name is noted with the time its reply arrived."""

    def __init__(self, server, count=8):
        self.server = server
        self.stop = threading.Event()
        self.acked = []  # (time, name)
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, args=(i,), daemon=True) for i in range(count)]
        for t in self.threads:
            t.start()

    def run(self, i):
        session = requests.Session()
        n = 0
        while not self.stop.is_set():
            name = f"w{i}-{n}"
            try:
                r = session.post(self.server.base + "/rpc", json={"cmd": "snippet_create",
                                                                  "args": {"name": name, "body": "ls"}}, timeout=30)
            except requests.RequestException:
                return  # the server stopped
            if r.status_code == 200 and r.json().get("ok"):
                with self.lock:
                    self.acked.append((time.time(), name))
            n += 1

    def wait_for(self, rows, timeout=60):
        deadline = time.time() + timeout
        while len(self.acked) < rows:
            assert time.time() < deadline, f"only {len(self.acked)} rows written"
            time.sleep(0.05)

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=60)

    def names_before(self, moment):
        with self.lock:
            return {name for t, name in self.acked if t < moment}


def snippet_names(db_file):
    with sqlite3.connect(f"file:{db_file}?mode=ro", uri=True) as c:
        return {row[0] for row in c.execute("SELECT name FROM snippet")}


def key_asset(server, d, port):
    """An asset that logs in to the sshd in `d` with a key file saved
    through the server; its id and its stored key path."""
    key = Path(d) / "client_ed25519"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    os.rename(f"{key}.pub", Path(d) / "authorized_keys")
    saved = server.call("asset_save_key_file", {"content": key.read_text()})["path"]
    asset = server.call("asset_create", {"args": {"kind": "ssh", "name": "by key", "host": "127.0.0.1", "port": port,
                                                  "username": USER, "authKind": "key", "keyPath": saved,
                                                  "options": {"autoAcceptUnknownHost": True}}})
    return asset["id"], saved


def test_a_backup_under_eight_writers_restores_elsewhere_with_its_rows_vault_and_key_logins(sshd, make_server,
                                                                                             tmp_path):
    port, d = sshd
    s = make_server()
    s.call("vault_init_master", {"password": MASTER})
    asset_id, key_path = key_asset(s, d, port)
    assert not os.path.isabs(key_path)
    writers = Writers(s)
    try:
        writers.wait_for(200)
        began = time.time()
        dest = tmp_path / "backup"
        r = subprocess.run([BIN, "backup", str(dest)], capture_output=True, text=True, timeout=120,
                           env={**os.environ, "PELORIX_DATA_DIR": str(s.data_dir)})
        writers.wait_for(len(writers.acked) + 50)  # the writers kept going while it ran
    finally:
        writers.end()
    assert r.returncode == 0 and r.stdout.startswith(f"备份完成: {dest}"), r.stdout + r.stderr
    before = writers.names_before(began)
    assert len(before) >= 200
    copied = snippet_names(dest / "data.db")
    assert before <= copied, f"{len(before - copied)} acknowledged rows missing"
    assert sorted(p.name for p in dest.iterdir()) == ["data.db", "keys"], "data.db stands alone"
    assert (dest / key_path).read_bytes() == (s.data_dir / key_path).read_bytes()
    assert (dest.stat().st_mode & 0o777) == 0o700 and ((dest / key_path).stat().st_mode & 0o777) == 0o600
    # The README's restore: the copy becomes the data directory, here at a
    # new path, for a server started from another working directory.
    s.stop()
    restored = tmp_path / "elsewhere" / "pelorix"
    restored.parent.mkdir()
    subprocess.run(["cp", "-a", str(dest), str(restored)], check=True)
    shutil.rmtree(s.data_dir)  # nothing of the old one is left to lean on
    elsewhere = tmp_path / "another-cwd"
    elsewhere.mkdir()
    again = make_server(data_dir=restored, cwd=elsewhere)
    assert again.call("vault_unlock", {"password": MASTER}) is None
    assert before <= {row["name"] for row in again.call("snippet_list")}
    session = again.call("session_connect", {"args": {"assetId": asset_id}})
    assert session["status"] == "connected", session


@pytest.mark.parametrize("inside", ["keys/bk", "files/bk", "bk", "via-link/keys/bk"])
def test_a_backup_into_the_data_directory_is_refused_before_anything_is_copied(make_server, tmp_path, inside):
    """Inside keys/ or files/ the copy would copy itself level after level,
    data.db at each, until the path is too long or the disk full."""
    s = make_server()
    for sub in ("keys", "files"):
        (s.data_dir / sub).mkdir(exist_ok=True)
        (s.data_dir / sub / "a.pem").write_text("x")
    (tmp_path / "via-link").symlink_to(s.data_dir)
    before = sorted(str(p) for p in s.data_dir.rglob("*"))
    dest = (tmp_path if inside.startswith("via-link") else s.data_dir) / inside
    r = subprocess.run([BIN, "backup", str(dest)], capture_output=True, text=True, timeout=60,
                       env={**os.environ, "PELORIX_DATA_DIR": str(s.data_dir)})
    assert r.returncode == 1 and "位于数据目录" in r.stderr and "之内" in r.stderr, r.stdout + r.stderr
    assert sorted(str(p) for p in s.data_dir.rglob("*")) == before


def test_a_backup_follows_a_linked_keys_directory_and_names_what_it_left_out(make_server, tmp_path):
    """keys/ moved to another disk behind a link is copied as the server
    reads it; a link inside it is not followed, and the run says so."""
    s = make_server()
    elsewhere = tmp_path / "other-disk" / "keys"
    elsewhere.mkdir(parents=True)
    (elsewhere / "a.pem").write_text("KEY")
    (elsewhere / "b.pem").symlink_to("/etc/hostname")
    (s.data_dir / "keys").symlink_to(elsewhere)
    dest = tmp_path / "backup"
    r = subprocess.run([BIN, "backup", str(dest)], capture_output=True, text=True, timeout=60,
                       env={**os.environ, "PELORIX_DATA_DIR": str(s.data_dir)})
    assert r.returncode == 0, r.stdout + r.stderr
    assert (dest / "keys" / "a.pem").read_text() == "KEY"
    assert not (dest / "keys" / "b.pem").exists()
    assert "备份警告: 1 个条目" in r.stderr and "b.pem" in r.stderr, r.stderr


def test_a_relative_data_directory_keeps_its_key_logins_from_another_working_directory(sshd, make_server, tmp_path):
    """`make run`'s ./data: the key path saved then works when the server is
    started elsewhere with the same directory."""
    port, d = sshd
    first_cwd = tmp_path / "clone"
    first_cwd.mkdir()

    class RelativeDataDir(Server):
        def command(self):
            cmd = super().command()
            cmd[cmd.index("--data-dir") + 1] = "./data"
            return cmd

    s = RelativeDataDir(tmp_path / "first", cwd=first_cwd, data_dir=first_cwd / "data")
    try:
        asset_id, key_path = key_asset(s, d, port)
        assert key_path.startswith("keys/") and (first_cwd / "data" / key_path).is_file()
    finally:
        assert s.stop() == 0
    other = tmp_path / "other"
    other.mkdir()
    again = make_server(data_dir=first_cwd / "data", cwd=other)
    assert again.call("session_connect", {"args": {"assetId": asset_id}})["status"] == "connected"


NOHOME_USER = "pelorixnohome"
NOHOME = "/nonexistent/pelorixnohome"


def test_a_local_tab_opens_for_a_system_user_without_a_home(make_server):
    if os.geteuid() != 0:
        pytest.skip("needs root to run the server as another user")
    subprocess.run(["flock", "/tmp/pelorix-nohome-user.lock", "sh", "-c",
                    f"id -u {NOHOME_USER} >/dev/null 2>&1 || useradd --system -M -d {NOHOME} -s /bin/sh {NOHOME_USER}"],
                   check=True)
    uid = int(subprocess.run(["id", "-u", NOHOME_USER], capture_output=True, text=True, check=True).stdout)
    base = Path(tempfile.mkdtemp(prefix="pelorix-e2e-nohome-"))
    base.chmod(0o755)
    os.chown(base, uid, uid)

    class AsSystemUser(Server):
        def command(self):
            return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *super().command()]

    try:
        s = AsSystemUser(base, env={"HOME": NOHOME, "SHELL": "/bin/sh", "USER": NOHOME_USER})
        try:
            session = s.call("session_connect", {"args": {"assetId": BUILTIN}})["id"]
            tab = s.call("terminal_attach", {"sessionId": session, "cols": 100, "rows": 24, "channel": "nohome"})
            s.call("terminal_write", {"args": {"tabId": tab, "data": list(b"echo \"in-[$(pwd)]\"\r")}})
            screen = poll(lambda: (t := s.call("terminal_screen_text", {"tabId": tab})) and "in-[/]" in t and t)
            assert screen and f"无法进入主目录 {NOHOME}: No such file or directory，已在 / 启动" in screen, screen
        finally:
            s.stop()
    finally:
        shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def full_disk(tmp_path):
    """A data directory on a small file system of its own, its logs/ on
    another so the log survives the first one filling up; yields (data,
    fill) where fill() takes the rest of the space."""
    data, logs = tmp_path / "data", tmp_path / "data" / "logs"
    data.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0700", "tmpfs", str(data)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    logs.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0700", "tmpfs", str(logs)], check=True)

    def fill():
        subprocess.run(["dd", "if=/dev/zero", f"of={data}/filler", "bs=64k"], capture_output=True)

    try:
        yield data, fill
    finally:
        subprocess.run(["umount", "-l", str(logs)])
        subprocess.run(["umount", "-l", str(data)])


def test_what_fails_is_named_by_a_warn_line_at_info(sshd, endpoint, make_server, full_disk):
    port, _ = sshd
    data, fill = full_disk
    s = make_server(data_dir=data, env={"PELORIX_LOG": "info"})
    s.call("vault_init_master", {"password": MASTER})
    wrong = s.call("credential_save", {"name": "wrong", "kind": "password", "secret": "not-the-password"})["id"]

    # Failed logins: SSH, WinRM, MySQL, Redis.
    insert_asset(s, "ASSET-BADPW", host="127.0.0.1", port=port, username=USER, auth_kind="password", cred_id=wrong,
                 options_json='{"autoAcceptUnknownHost":true}')
    assert not s.rpc("session_connect", {"args": {"assetId": "ASSET-BADPW"}})["ok"]
    insert_asset(s, "ASSET-BADWIN", kind="winrm", host="127.0.0.1", port=endpoint.port, username=WIN_USER,
                 auth_kind="password", cred_id=wrong)
    win = s.call("session_connect", {"args": {"assetId": "ASSET-BADWIN"}})["id"]
    assert not s.rpc("fs_list", {"sessionId": win, "path": "C:\\"})["ok"]  # the first request logs in
    with run_mariadb() as (mysql_port, _):
        assert not s.rpc("db_connect", {"args": {"inline": {"kind": "mysql", "host": "127.0.0.1", "port": mysql_port,
                                                            "username": DB_USER, "password": "not-the-password"}}})["ok"]
    with run_redis(password="the-redis-password") as redis_port:
        assert not redis_connect(s, redis_port, password="not-the-password")["ok"]
    # Refused requests: a foreign Origin, a foreign Host, a wrong sync token.
    assert s.post("/rpc", {"cmd": "app_platform"}, headers={"Origin": "https://evil.example"}).status_code == 403
    assert requests.get(s.base + "/healthz", headers={"Host": "rebound.example"}, timeout=10).status_code == 403
    wrong_token = "x" * 43
    assert s.post("/sync/rpc", {"cmd": "sync_digest"}, headers={"X-Pelorix-Sync-Token": wrong_token}).status_code == 401
    # Writes to a full disk, and an upload to it.
    fill()
    for i in range(200):
        assert not s.rpc("snippet_create", {"name": f"s{i}", "body": "x" * 4096})["ok"]
    for _ in range(20):
        upload = requests.post(s.base + "/files/blob?name=big.bin", data=b"z" * (1 << 20), timeout=30)
        assert upload.status_code == 500 and "暂存写入失败：磁盘已满（No space left on device）" in upload.text, upload.text

    expected = [
        rf"warning session: SSH 连接失败 host=127\.0\.0\.1 port={port} user={USER} error=.*认证失败",
        rf"warning winrm: WinRM 登录失败 host=127\.0\.0\.1 port={endpoint.port} user={WIN_USER} error=.*NTLM 认证失败",
        rf"warning db: MySQL 连接失败 host=127\.0\.0\.1 port={mysql_port} user={DB_USER} error=.*Access denied",
        rf"warning db: Redis 连接失败 host=127\.0\.0\.1 port=\d+ user=\"?\"? error=.*(WRONGPASS|invalid|AUTH)",
        r"warning http: 请求来源不是本服务，已拒绝（403） origin=https://evil\.example",
        r"warning http: 主机名不被接受，请求已拒绝（403） host=rebound\.example",
        r"warning sync: 同步请求被拒 cmd=\"\" code=forbidden reason=同步令牌不正确",
        r"warning store: 数据库写入失败 code=\"database or disk is full\"",
        r"warning blob: 暂存写入失败 error=\"No space left on device\"",
    ]
    log = s.wait_log("暂存写入失败")
    for line in expected:
        assert re.search(line, log), f"{line}\n{log[-4000:]}"
    # 200 failing writes and 20 failing uploads within a minute: one line
    # for each cause.
    assert log.count("数据库写入失败") == 1, log[-4000:]
    assert log.count("暂存写入失败") == 1, log[-4000:]
    for secret in ("not-the-password", wrong_token, MASTER):
        assert secret not in log


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGQUIT])
def test_sighup_and_sigquit_under_load_stop_cleanly_with_data_db_alone_complete(sig, make_server, tmp_path):
    s = make_server()
    writers = Writers(s)
    try:
        writers.wait_for(300)
        # User signals are noted and change nothing.
        s.proc.send_signal(signal.SIGUSR1)
        s.proc.send_signal(signal.SIGUSR2)
        s.wait_log("收到信号，已忽略（停止服务请发 SIGTERM） signal=SIGUSR2")
        s.proc.send_signal(sig)
        assert s.proc.wait(timeout=60) == 0, s.stderr_text()
    finally:
        writers.end()
    assert sorted(p.name for p in s.data_dir.glob("data.db*")) == ["data.db"], "the log is folded in and removed"
    alone = tmp_path / "alone.db"
    shutil.copyfile(s.data_dir / "data.db", alone)
    acked = writers.names_before(time.time())
    assert len(acked) >= 300 and acked <= snippet_names(alone)
    log = s.log_text()
    assert "收到信号，已忽略（停止服务请发 SIGTERM） signal=SIGUSR1" in log
    assert "收到退出信号，正在优雅关闭" in log and "Pelorix 服务端已退出" in log


def test_a_port_of_0_is_logged_as_the_port_bound(tmp_path):
    data = tmp_path / "data"
    proc = subprocess.Popen([BIN, "--listen", "127.0.0.1:0", "--data-dir", str(data), "--web-root", str(tmp_path)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env={**os.environ, "HOME": str(tmp_path)})
    try:
        def ready():
            logs = list((data / "logs").glob("pelorix.log.*")) if (data / "logs").is_dir() else []
            return re.search(r"Pelorix 服务端就绪 addr=127\.0\.0\.1:0 bound=127\.0\.0\.1:(\d+) version=0\.2\.0 "
                             r"commit=\S+ schema=\d+", "".join(p.read_text() for p in logs))
        found = poll(ready, timeout=60)
        assert found, "no ready line naming the bound port"
        health = requests.get(f"http://127.0.0.1:{found.group(1)}/healthz", timeout=10).json()
        assert health["ok"] is True
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
