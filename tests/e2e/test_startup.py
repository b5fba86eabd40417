"""What a user sees when the server cannot start, and the command line's own
account of its options: each failure is one line naming what failed and its
address or path, the same line is in the log when there is one, and the
process ends at once.

The failures run as an unprivileged user, since root passes every
permission check."""
import os
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import BIN, free_port

NOBODY = 65534
PREFIX = "Pelorix 服务端启动失败: "


def run(args, env=None, as_nobody=False, timeout=30):
    e = {k: v for k, v in os.environ.items() if not k.startswith("PELORIX_")}
    e.update(env or {})
    argv = [BIN, *args]
    if as_nobody:
        argv = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *argv]
        e["HOME"] = "/nonexistent"
    start = time.time()
    r = subprocess.run(argv, capture_output=True, text=True, env=e, timeout=timeout)
    return r, time.time() - start


@pytest.fixture
def shared_dir():
    """A directory outside root's private temp dirs, so that the unprivileged
    server can reach what the test puts in it."""
    d = Path(tempfile.mkdtemp(prefix="pelorix-e2e-startup-"))
    d.chmod(0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def nobodys(path):
    path.mkdir(exist_ok=True)
    os.chown(path, NOBODY, NOBODY)
    return path


def port_in_use(base):
    data = nobodys(base / "data")
    return data, "127.0.0.1:{port} 监听失败: Address already in use"


def data_dir_not_writable(base):
    data = base / "data"
    data.mkdir(mode=0o755)  # root's, so only readable to the server's user
    return data, "数据目录不可写 {data}: Permission denied"


def data_dir_cannot_be_made(base):
    return base / "data" / "deeper", "无法创建数据目录 {data}: Permission denied: {data.parent}"


def read_only_store(base):
    data = nobodys(base / "data")
    db = data / "data.db"
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE kept(x)")
    os.chown(db, NOBODY, NOBODY)
    db.chmod(0o444)
    return data, "数据库文件不可写 {data}/data.db: Permission denied"


def store_restored_by_root(base):
    """A restore done as root: the directory the server's, data.db root's
    0644, which the server could read but never write."""
    data = nobodys(base / "data")
    with sqlite3.connect(data / "data.db") as c:
        c.execute("PRAGMA journal_mode=WAL")
        c.execute("CREATE TABLE kept(x)")
    (data / "data.db").chmod(0o644)
    return data, "数据库文件不可写 {data}/data.db: Permission denied"


@pytest.mark.parametrize("case", [port_in_use, data_dir_not_writable, data_dir_cannot_be_made, read_only_store,
                                  store_restored_by_root])
def test_a_start_up_failure_is_one_line_naming_what_and_where_then_exit(case, shared_dir):
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root to run the server as another user")
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        data, expected = case(shared_dir)
        r, took = run(["--listen", f"127.0.0.1:{port}", "--data-dir", str(data), "--web-root", str(shared_dir)],
                      as_nobody=True)
    expected = PREFIX + expected.format(port=port, data=data)
    assert r.returncode == 1, r.stderr
    assert expected + "\n" in r.stderr, r.stderr
    assert r.stderr.count(PREFIX) == 1 and ".hpp" not in r.stderr and "boost" not in r.stderr, r.stderr
    assert took < 10, "no retries: the server ends at once"
    logs = sorted((data / "logs").glob("pelorix.log.*")) if (data / "logs").is_dir() else []
    if case is port_in_use:
        log = "".join(p.read_text() for p in logs)
        # The line the user saw, as a field of the log's own line.
        assert "boot: Pelorix 服务端启动失败 error=" in log and expected[len(PREFIX):] in log, log
    else:
        assert logs == [], "the failure comes before the log exists"


def test_a_data_directory_root_cannot_write_either_is_refused(tmp_path):
    """Root passes every permission check: a read-only file system is what
    only a real write finds out."""
    if os.geteuid() != 0:
        pytest.skip("needs root to mount a file system")
    data = tmp_path / "data"
    data.mkdir()
    with sqlite3.connect(data / "data.db") as c:
        c.execute("CREATE TABLE kept(x)")
    if subprocess.run(["mount", "--bind", "-o", "ro", str(data), str(data)], capture_output=True).returncode != 0:
        pytest.skip("cannot bind-mount here")
    try:
        subprocess.run(["mount", "-o", "remount,ro,bind", str(data)], check=True, capture_output=True)
        r, took = run(["--listen", f"127.0.0.1:{free_port()}", "--data-dir", str(data), "--web-root", str(tmp_path)])
    finally:
        subprocess.run(["umount", str(data)], check=True)
    assert r.returncode == 1 and took < 10, r.stderr
    assert r.stderr == f"{PREFIX}数据目录不可写 {data}: Read-only file system\n", r.stderr


def test_a_write_check_file_left_by_an_earlier_server_of_the_same_number_is_no_refusal(tmp_path):
    """A server killed while it checked the data directory leaves its check
    file; one started later with the same process number (pid 1 in a
    container) goes on past the check (here to a port in use)."""
    if shutil.which("unshare") is None or subprocess.run(["unshare", "--pid", "--fork", "true"]).returncode != 0:
        pytest.skip("cannot make a process namespace here")
    data = tmp_path / "data"
    data.mkdir(mode=0o700)
    (data / ".pelorix-write-check-1").write_text("x")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        e = {k: v for k, v in os.environ.items() if not k.startswith("PELORIX_")}
        r = subprocess.run(["unshare", "--pid", "--fork", BIN, "--listen", f"127.0.0.1:{port}", "--data-dir",
                            str(data), "--web-root", str(tmp_path)], capture_output=True, text=True, env=e, timeout=30)
    assert r.returncode == 1 and "监听失败" in r.stderr, r.stderr
    assert not list(data.glob(".pelorix-write-check-*"))


def test_a_data_db_linked_to_another_disk_passes_the_write_check_and_takes_writes(make_server, tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    sqlite3.connect(disk / "data.db").close()
    data = tmp_path / "data"
    data.mkdir(mode=0o700)
    (data / "data.db").symlink_to(disk / "data.db")
    s = make_server(data_dir=data)
    s.call("snippet_create", {"name": "kept", "body": "ls"})
    s.stop()
    with sqlite3.connect(disk / "data.db") as c:
        assert c.execute("SELECT count(*) FROM snippet WHERE name = 'kept'").fetchone() == (1,)


def test_help_names_each_variable_and_default_and_a_bad_variable_is_named(tmp_path):
    h, _ = run(["--help"])
    assert h.returncode == 0
    for text in ("PELORIX_LISTEN", "PELORIX_DATA_DIR", "PELORIX_WEB_ROOT", "PELORIX_MASTER_KEY", "PELORIX_LOG",
                 "PELORIX_PLATFORM", "PELORIX_ALLOWED_HOSTS", "PELORIX_ALLOWED_ORIGINS", "PELORIX_HTTP_LIMIT_MS",
                 "PELORIX_KEEP_CORES", "PELORIX_STOP_GRACE", "PELORIX_REPLY_BUDGET_MIB", "NO_COLOR",
                 "默认 0.0.0.0:8080", "/vtlapp/var/pelorix", "/app/dist", "默认 info"):
        assert text in h.stdout, text
    # The examples stay last.
    assert h.stdout.rstrip("\n").endswith("PELORIX_MASTER_KEY）> 内置默认。")
    assert h.stdout.index("PELORIX_LOG") < h.stdout.index("示例：")

    bad, _ = run([], env={"PELORIX_LISTEN": "bogus"})
    assert bad.returncode == 2 and bad.stdout == ""
    assert "PELORIX_LISTEN=bogus" in bad.stderr and "--listen" not in bad.stderr.split("\n")[0], bad.stderr
    flag, _ = run(["--listen", "bogus"])
    assert flag.returncode == 2 and "--listen" in flag.stderr and "PELORIX_LISTEN" not in flag.stderr, flag.stderr
    # The command line wins: the variable is then not read at all.
    token, _ = run(["--listen", f"127.0.0.1:{free_port()}", "token", "--data-dir", str(tmp_path)],
                   env={"PELORIX_LISTEN": "bogus"})
    assert token.returncode == 0, token.stderr


# (variable, value): values a server cannot use, each refused before anything
# starts, under the variable's own name.
BAD_VARIABLES = [
    ("PELORIX_LISTEN", ""),
    ("PELORIX_LISTEN", "localhost:8080"),
    ("PELORIX_DATA_DIR", ""),
    ("PELORIX_WEB_ROOT", ""),
    ("PELORIX_ALLOWED_HOSTS", "http://ops.example.com"),
    ("PELORIX_ALLOWED_HOSTS", "ops.example.com:443"),
    ("PELORIX_ALLOWED_ORIGINS", "ops.example.com"),
    ("PELORIX_ALLOWED_ORIGINS", "https://ops.example.com, https://ops.example.com/app"),
    # Entries are matched as written: a wildcard would match nothing.
    ("PELORIX_ALLOWED_HOSTS", "*"),
    ("PELORIX_ALLOWED_HOSTS", "ops.example.com, *.example.com"),
    ("PELORIX_ALLOWED_ORIGINS", "https://*.example.com"),
    ("PELORIX_LOG_KEEP_DAYS", "0"),
    ("PELORIX_LOG_KEEP_DAYS", "two weeks"),
    ("PELORIX_STOP_GRACE", "10s"),
    ("PELORIX_STOP_GRACE", "3601"),
    ("PELORIX_REPLY_BUDGET_MIB", "0"),
]


@pytest.mark.parametrize("name,value", BAD_VARIABLES)
def test_a_variable_the_server_cannot_use_ends_it_with_2_naming_the_variable(name, value, tmp_path):
    env = {"PELORIX_LISTEN": f"127.0.0.1:{free_port()}", "PELORIX_DATA_DIR": str(tmp_path / "data"), name: value}
    r, took = run([], env=env, timeout=10)
    assert r.returncode == 2 and r.stdout == "", r.stderr
    assert r.stderr.startswith(f"错误: {name}={value}: "), r.stderr
    if "*" in value:
        assert "不支持通配符" in r.stderr, r.stderr
    assert not (tmp_path / "data").exists(), "nothing starts"


def test_an_unknown_log_level_runs_at_info(make_server):
    server = make_server(env={"PELORIX_LOG": "loud"})
    assert server.wait_log("Pelorix 服务端就绪")


def test_a_data_directory_others_can_open_is_tightened_to_0700_with_a_warning(make_server, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    data.chmod(0o755)
    server = make_server(data_dir=data)
    assert server.wait_log("数据目录对其他用户开放，已收紧为 0700")
    assert f"dir={data} mode=0755" in server.log_text()
    assert (data.stat().st_mode & 0o777) == 0o700


def test_a_second_server_on_a_data_directory_ends_at_once_while_the_first_serves(server):
    r, took = run(["--listen", f"127.0.0.1:{free_port()}", "--data-dir", str(server.data_dir),
                   "--web-root", str(server.web_root)], timeout=10)
    assert r.returncode == 1 and took < 5, r.stderr
    assert r.stderr == f"{PREFIX}数据目录 {server.data_dir} 已被另一个进程使用\n"
    assert server.healthz()["ok"] is True
    assert server.log_text().count("Pelorix 服务端启动中") == 1, "the second one writes nothing there"
    token = subprocess.run([BIN, "token", "--data-dir", str(server.data_dir)], capture_output=True, text=True,
                           timeout=30)
    assert token.returncode == 0 and token.stdout.strip() == server.call("sync_token"), token.stderr


def test_too_few_descriptors_end_start_up_instead_of_hanging(tmp_path):
    argv = ["prlimit", "--nofile=16", BIN, "--listen", f"127.0.0.1:{free_port()}", "--data-dir",
            str(tmp_path / "data"), "--web-root", str(tmp_path)]
    start = time.time()
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=5)
    except subprocess.TimeoutExpired:
        pytest.fail("start-up hung with 16 descriptors")
    assert r.returncode not in (0, None) and time.time() - start < 5
    assert r.stderr.count(PREFIX) == 1, r.stderr
