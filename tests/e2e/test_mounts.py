"""Mounts against the real binary: which arguments never reach sshfs, the
exact command lines of sshfs and fusermount (through stand-ins on PATH that
log what they got), what the listing makes of the host's mount table, and
a real sshfs mount of the test sshd where FUSE works."""
import json
import os
import shutil
import signal
import subprocess
import time

import pytest

from peers import USER, db


SSHFS_ARGS = ["-o", "reconnect", "-o", "ServerAliveInterval=30"]


def mount_audit(server):
    with db(server) as c:
        rows = c.execute("SELECT session_id, source, exit_code, payload_json FROM audit_log WHERE kind = 'mount' "
                         "ORDER BY id").fetchall()
    return [(sid, source, code, json.loads(payload)) for sid, source, code, payload in rows]


def failure(server, cmd, args):
    env = server.rpc(cmd, args)
    assert not env["ok"], env
    return env["error"]["code"], env["error"]["message"]


def stand_in(bin_dir, name, script):
    path = bin_dir / name
    path.write_text("#!/bin/sh\n" + script)
    path.chmod(0o755)


@pytest.fixture
def host_bin(tmp_path):
    """A directory put first on the server's PATH, for stand-in programs."""
    d = tmp_path / "bin"
    d.mkdir()
    return d


def server_with_path(make_server, *dirs, **env):
    return make_server(env={"PATH": ":".join(str(d) for d in dirs), **env})


def create_args(remote, point, **extra):
    return {"args": {"sessionId": "S1", "remotePath": remote, "localPoint": point, **extra}}


def test_empty_and_option_like_arguments_never_reach_sshfs(make_server, host_bin, tmp_path):
    stand_in(host_bin, "sshfs", f'echo ran >> {tmp_path}/ran\n')
    server = server_with_path(make_server, host_bin, "/usr/bin", "/bin")
    pwned = tmp_path / "pwned"
    cases = [("", "/mnt/x", "挂载点与远端路径不能为空"), ("h:/x", "", "挂载点与远端路径不能为空"),
             (f"-oProxyCommand=touch {pwned}", "/mnt/x", "挂载点与远端路径不能以 - 开头"),
             ("h:/x", f"-oProxyCommand=touch {pwned}", "挂载点与远端路径不能以 - 开头")]
    for remote, point, text in cases:
        code, message = failure(server, "mount_create", create_args(remote, point))
        assert code == "bad_param" and text in message, (remote, point, message)
    assert not (tmp_path / "ran").exists() and not pwned.exists()
    assert mount_audit(server) == []


# How long the stand-in's daemon holds sshfs's output open, seconds.
DAEMON_HOLD = 60


def test_sshfs_gets_its_exact_line_no_terminal_and_may_daemonise(make_server, host_bin, tmp_path):
    log = tmp_path / "sshfs.log"
    # Logs its arguments, stdin and whether it leads its own session, then
    # leaves a child holding stdout and stderr open, as a daemon does.
    stand_in(host_bin, "sshfs",
             f'for a in "$@"; do printf "%s\\n" "$a"; done > {log}\n'
             f'readlink /proc/$$/fd/0 >> {log}\n'
             f'[ "$(cut -d" " -f6 /proc/$$/stat)" = "$$" ] && echo own-session >> {log}\n'
             f'sleep {DAEMON_HOLD} & echo $! >> {tmp_path}/daemon.pids\n'
             'case "$1" in fail*) echo " boom " >&2; echo "out "; exit 3;; esac\n')
    # At debug level every call is logged: the password must not be in it.
    server = server_with_path(make_server, host_bin, "/usr/bin", "/bin", PELORIX_LOG="debug")
    try:
        start = time.time()
        info = server.call("mount_create", create_args("h:/srv", " ", username="u", password="Secret-pw-1"))
        # Back when sshfs itself exited, long before its daemon lets go.
        assert time.time() - start < DAEMON_HOLD / 2
        assert log.read_text().split("\n")[:-1] == ["h:/srv", " ", *SSHFS_ARGS, "/dev/null", "own-session"]
        assert set(info) == {"id", "localPoint", "remote", "sessionId", "createdAt"}
        assert (info["localPoint"], info["remote"], info["sessionId"]) == (" ", "h:/srv", "S1")
        assert len(info["id"]) == 26 and abs(info["createdAt"] - time.time() * 1000) < 60_000

        code, message = failure(server, "mount_create", create_args("fail:/", "/m"))
        assert code == "internal" and message.endswith("sshfs 失败: boomout")
        assert log.read_text().split("\n")[:2] == ["fail:/", "/m"]
        assert mount_audit(server) == [
            ("S1", "user", 0, {"remote": "h:/srv", "point": " ", "ok": True}),
            ("S1", "user", 1, {"remote": "fail:/", "point": "/m", "ok": False, "error": message}),
        ]
        assert "Secret-pw-1" not in server.wait_log("mount_create")
    finally:
        pids = tmp_path / "daemon.pids"
        for pid in pids.read_text().split() if pids.exists() else []:
            os.kill(int(pid), signal.SIGKILL)


def test_missing_programs_and_a_failed_unmount(make_server, tmp_path):
    empty = tmp_path / "nothing"
    empty.mkdir()
    server = server_with_path(make_server, empty)
    code, message = failure(server, "mount_create", create_args("h:/srv", "/mnt/x"))
    assert (code, message) == ("unsupported", "不支持的操作: 未找到 sshfs：请先安装（Debian/Ubuntu: apt install sshfs）")
    code, _ = failure(server, "mount_remove", {"localPoint": "/mnt/x"})
    assert code == "io"
    code, _ = failure(server, "mount_list", {})
    assert code == "io"
    assert [(r[0], r[2], r[3]["ok"]) for r in mount_audit(server)] == [("S1", 1, False), (None, 1, False)]

    if shutil.which("fusermount") is None:
        pytest.skip("fusermount is not installed")
    server = server_with_path(make_server, "/usr/bin", "/bin")
    not_mounted = tmp_path / "not-mounted"
    not_mounted.mkdir()
    code, message = failure(server, "mount_remove", {"localPoint": str(not_mounted), "sessionId": "S2"})
    assert code == "internal" and "fusermount 失败: fusermount" in message, message
    assert mount_audit(server) == [("S2", "user", 1, {"point": str(not_mounted), "ok": False, "error": message})]


def test_listing_reads_the_host_mount_table(make_server, host_bin):
    stand_in(host_bin, "mount",
             "echo 'proc on /proc type proc (rw,nosuid)'\n"
             "echo 'nas:/srv on /mnt/a type fuse.sshfs (rw,nosuid,nodev)'\n"
             "echo 'u@h:/x---y on /mnt/b type fuse.sshfs (rw)'\n"
             "echo 'nas:/srv on /Volumes/a (osxfuse, nodev, nosuid)'\n")
    server = server_with_path(make_server, host_bin, "/usr/bin", "/bin")
    want = [{"id": "", "localPoint": "/mnt/a", "remote": "nas:/srv", "sessionId": None, "createdAt": 0},
            {"id": "", "localPoint": "/Volumes/a", "remote": "nas:/srv", "sessionId": None, "createdAt": 0}]
    for args in ({}, {"forceRefresh": True}, {"forceRefresh": False}, {"forceRefresh": None}):
        assert server.call("mount_list", args) == want
    assert failure(server, "mount_list", {"forceRefresh": "yes"})[0] == "bad_param"
    assert server.call("mount_capability") is None


def fuse_usable():
    if shutil.which("sshfs") is None or shutil.which("fusermount") is None:
        return "sshfs and fusermount are not installed"
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as e:
        return f"/dev/fuse cannot be opened here: {e.strerror}"
    return None


def test_a_real_sshfs_mount_of_the_test_sshd(make_server, sshd, host_bin, tmp_path):
    why = fuse_usable()
    if why:
        pytest.skip(why)
    port, d = sshd
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/client"], check=True)
    shutil.copy(f"{d}/client.pub", f"{d}/authorized_keys")
    shared = f"{d}/shared"
    os.mkdir(shared)
    with open(f"{shared}/hello.txt", "w") as f:
        f.write("over sshfs")
    os.chmod(shared, 0o755)
    os.chmod(f"{shared}/hello.txt", 0o644)
    # The fixed sshfs line names no port or key: ssh finds them in this
    # config, through an `ssh` first on the server's PATH.
    with open(f"{d}/ssh_config", "w") as f:
        f.write(f"Host pelorix-test\n HostName 127.0.0.1\n Port {port}\n User {USER}\n IdentityFile {d}/client\n"
                " UserKnownHostsFile /dev/null\n StrictHostKeyChecking no\n BatchMode yes\n LogLevel ERROR\n")
    stand_in(host_bin, "ssh", f'exec /usr/bin/ssh -F {d}/ssh_config "$@"\n')
    point = tmp_path / "mnt"
    point.mkdir()
    server = server_with_path(make_server, host_bin, "/usr/sbin", "/usr/bin", "/sbin", "/bin")
    try:
        info = server.call("mount_create", create_args(f"pelorix-test:{shared}", str(point)))
        assert (info["localPoint"], info["remote"]) == (str(point), f"pelorix-test:{shared}")
        assert (point / "hello.txt").read_text() == "over sshfs"
        listed = [m for m in server.call("mount_list") if m["localPoint"] == str(point)]
        assert listed == [{"id": "", "localPoint": str(point), "remote": f"pelorix-test:{shared}",
                           "sessionId": None, "createdAt": 0}]
        assert server.call("mount_remove", {"localPoint": str(point), "sessionId": "S1"}) is None
        assert not (point / "hello.txt").exists()
        assert [(r[2], r[3]["ok"]) for r in mount_audit(server)] == [(0, True), (0, True)]
    finally:
        subprocess.run(["fusermount", "-u", "-z", str(point)], capture_output=True)
