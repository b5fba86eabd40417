"""Peers that lie or flood: an sshd whose SFTP subsystem is a hostile script
of ours (tests/fakes/sftp_server.py), a `docker` on the target's PATH that
floods or never ends (tests/fakes/docker), an HTTP proxy that answers
garbage. In each the server lives, the hostile call gets a clear error or a
capped reply, its memory stays bounded by the caps, a well-behaved peer of
the same kind still answers at once, and an unrelated asset_list on any
connection loop stays quick, against a quiet baseline taken in the same
test."""
import concurrent.futures
import json
import os
import random
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import ASAN_NO_QUARANTINE, SANITIZED, TSAN_BUILD, under_asan
from peers import (FakeDocker, LoadProbe, USER, docker_session, gone, insert_asset, key_session, quiet_asset_list,
                   redis_connect, run_redis, run_sshd, status_kib)

FAKE_SFTP = os.path.join(os.path.dirname(__file__), "..", "fakes", "sftp_server.py")
MIB = 1 << 20

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not os.path.exists("/usr/sbin/sshd"),
                                reason="needs root and openssh-server")


class Watch(LoadProbe):
    """The probe beside a baseline taken when it is made: the resident size
    then, and the slowest of a few asset_list calls on the quiet server."""

    def __init__(self, server):
        super().__init__(server, rss_every=0.01)
        self.pid = server.proc.pid
        # The resident size's peak counts from here, not from an earlier
        # block on the same server.
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")
        self.baseline_kib = status_kib(self.pid, "VmRSS")
        self.baseline_call = quiet_asset_list(server)
        self.peak_kib = self.baseline_kib

    def __exit__(self, *exc):
        super().__exit__(*exc)
        # The resident size's own peak: nothing between two samples escapes it.
        self.peak_kib = max(self.peak_kib, status_kib(self.pid, "VmHWM"))

    def check(self, room_mib=256):
        grew = (self.peak_kib - self.baseline_kib) / 1024
        room = room_mib * (2 if under_asan(self.pid) else 1)
        print(f"peak {grew:.0f} MiB above quiet; asset_list slowest {self.slowest:.3f} s over {self.calls} calls"
              f" (quiet {self.baseline_call:.3f} s)")
        assert grew < room, f"peak {grew:.0f} MiB above the quiet {self.baseline_kib // 1024} MiB"
        assert self.calls > 0
        assert self.slowest < 1.0, f"asset_list took {self.slowest:.2f} s (quiet: {self.baseline_call:.2f} s)"
        assert self.server.proc.poll() is None
        assert self.server.healthz()["ok"]


def timed(fn):
    t = time.monotonic()
    out = fn()
    return out, time.monotonic() - t


def printable(text):
    return all(c.isprintable() for c in text)


@pytest.fixture
def server(make_server):
    if TSAN_BUILD:
        pytest.skip("memory figures of a ThreadSanitizer build")
    return make_server(env=ASAN_NO_QUARANTINE)


@pytest.fixture
def fake_sftp():
    """A copy of the hostile SFTP server the sshd's test user can run."""
    d = tempfile.mkdtemp(prefix="pelorix-e2e-fake-sftp-")
    os.chmod(d, 0o777)
    shutil.copy(FAKE_SFTP, os.path.join(d, "sftp_server.py"))
    os.chmod(os.path.join(d, "sftp_server.py"), 0o755)
    yield os.path.join(d, "sftp_server.py")
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def good_session(server):
    """A session on an sshd with its own, well-behaved SFTP subsystem."""
    with run_sshd() as (port, d):
        yield key_session(server, port, d, asset_id="ASSET-GOOD")


def test_a_lying_sftp_server_costs_only_its_own_calls(server, fake_sftp, good_session):
    with run_sshd(sftp=f"/usr/bin/python3 {fake_sftp}") as (port, d):
        bad = key_session(server, port, d, asset_id="ASSET-HOSTILE")
        # (call, arguments, error code, start of the error's text)
        cases = [
            ("fs_read", {"path": "/grow", "maxBytes": 1000}, "bad_param", "参数错误: 文件超过读取上限（"),
            ("fs_checksum", {"path": "/grow", "algo": "sha256"}, "bad_param", "参数错误: 文件超过读取上限（"),
            ("fs_list", {"path": "/endless"}, "sftp", "SFTP 错误: 列目录失败: 目录条目超过上限（100000 个）"),
        ]
        with Watch(server) as watch:
            for cmd, args, code, text in cases:
                env, took = timed(lambda: server.rpc(cmd, {"sessionId": bad, **args}))
                assert not env["ok"], (cmd, str(env)[:300])
                assert env["error"]["code"] == code and env["error"]["message"].startswith(text), env["error"]
                assert took < 30, (cmd, took)
                # The other session's files answer at once all the same.
                listed, took = timed(lambda: server.call("fs_list", {"sessionId": good_session, "path": "/"}))
                assert listed and took < 5, took
            weird = server.call("fs_list", {"sessionId": bad, "path": "/weird"})
        watch.check()
        assert [(e["name"], e["path"]) for e in weird] == [("new\nline", "/weird/new\nline"), ("ok", "/weird/ok")]
        server.wait_log("目录列表中有无效的文件名，已忽略")


@pytest.fixture
def docker_pair(server):
    """Two SSH sessions, each on its own sshd whose PATH finds its own fake
    docker first: (server, hostile session, its fake, well-behaved session)."""
    hostile, good = FakeDocker(), FakeDocker()
    good.can("ps", out='{"ID":"c1","Names":"web","State":"running"}\n')
    try:
        with run_sshd(f"SetEnv PATH={hostile.dir}:/usr/bin:/bin\n") as (p1, _), \
                run_sshd(f"SetEnv PATH={good.dir}:/usr/bin:/bin\n") as (p2, _):
            bad = docker_session(server, p1)
            insert_asset(server, "ASSET-DOCKER-GOOD", host="127.0.0.1", port=p2, username=USER,
                         auth_kind="password", cred_id=server.call("vault_list_credentials")[0]["id"])
            fine = server.call("session_connect", {"args": {"assetId": "ASSET-DOCKER-GOOD",
                                                            "acceptHostKey": True}})["id"]
            yield server, bad, hostile, fine
    finally:
        shutil.rmtree(hostile.dir, ignore_errors=True)
        shutil.rmtree(good.dir, ignore_errors=True)


def well_behaved_docker(server, sid):
    listed, took = timed(lambda: server.call("docker_ps", {"sessionId": sid}))
    assert [c["id"] for c in listed] == ["c1"] and took < 5, took


# How long a docker command may run on its target, seconds.
DOCKER_LIMIT = 30


def test_docker_floods_are_capped_and_a_command_past_its_limit_ends_on_the_target(docker_pair):
    server, bad, fake, fine = docker_pair
    with Watch(server) as watch:
        # 8 MiB of records of two bytes each: a listing of the first ten thousand.
        fake.can("ps", out="{}\n" * (3 * MIB))
        fake.can("images", out="{}\n" * (3 * MIB))
        for cmd in ("docker_ps", "docker_images"):
            listed, took = timed(lambda: server.call(cmd, {"sessionId": bad}))
            assert len(listed) == 10_000 and took < 30, (cmd, len(listed), took)
        well_behaved_docker(server, fine)

        # A flood on stderr: its first few KiB, as text.
        fake.can("ps", out="", err="\x1b[31m错误\x00" * MIB, rc="1")
        env = server.rpc("docker_ps", {"sessionId": bad})
        message = env["error"]["message"]
        assert env["error"]["code"] == "internal" and message.startswith("内部错误: docker 命令失败（1）: \\x1B[31m错误")
        assert len(message.encode()) < 5000 and printable(message), len(message)

        # Past its 30 s the call fails, and the command is ended on the target.
        fake.can("ps")
        open(os.path.join(fake.dir, "ps.hang"), "w").close()
        outcome = {}
        hanging = threading.Thread(target=lambda: outcome.update(env=server.rpc("docker_ps", {"sessionId": bad})))
        hanging.start()
        # Started on the target before the call's own limit, however slowly.
        deadline = time.time() + DOCKER_LIMIT
        while not os.path.exists(os.path.join(fake.dir, "ps.pid")) and time.time() < deadline:
            time.sleep(0.05)
        pid = int(open(os.path.join(fake.dir, "ps.pid")).read())
        well_behaved_docker(server, fine)
        hanging.join(timeout=60)
        failed_at = time.time()
    env = outcome["env"]
    assert not env["ok"] and env["error"]["code"] == "timeout", env
    assert "命令超时（30s）" in env["error"]["message"]
    while not gone(pid) and time.time() < failed_at + 10:
        time.sleep(0.1)
    assert gone(pid), "the timed-out docker still runs on the target"
    watch.check()


class GarbageProxy:
    """An HTTP proxy on loopback that reads a CONNECT request and answers
    `reply`, then holds the connection until the client leaves."""

    def __init__(self, reply):
        self.reply = reply
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.done = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        self.sock.settimeout(0.2)
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            conn.settimeout(10)
            head = b""
            while b"\r\n\r\n" not in head:
                got = conn.recv(4096)
                if not got:
                    return
                head += got
            try:
                conn.sendall(self.reply)
                while conn.recv(65536):
                    pass
            except OSError:
                pass

    def close(self):
        self.done.set()
        self.sock.close()


PROXY_REPLIES = {
    "binary status line": (b"HTTP/1.1 \x00\x1b]0;owned\x07\xff\xfe" + bytes(range(256)) * 64 + b"\r\n\r\n",
                           "SSH 错误: HTTP CONNECT 被代理拒绝: HTTP/1.1 \\x00\\x1B]0;owned\\x07\\xFF\\xFE"),
    "200 then no banner": (b"HTTP/1.1 200 OK\r\n\r\n" + b"A" * (300 << 10),
                           "SSH 错误: SSH 握手失败: Receiving banner: too large banner"),
}


@pytest.mark.parametrize("case", PROXY_REPLIES)
def test_a_proxy_that_answers_garbage_gets_a_short_printable_chinese_error(server, good_session, case):
    reply, start = PROXY_REPLIES[case]
    proxy = GarbageProxy(reply)
    try:
        key = os.path.join(tempfile.mkdtemp(prefix="pelorix-e2e-proxy-"), "k")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        insert_asset(server, "ASSET-PROXIED", host="127.0.0.1", port=22, username=USER, auth_kind="key",
                     key_path=key, options_json=json.dumps({"proxy": f"http://127.0.0.1:{proxy.port}",
                                                            "autoAcceptUnknownHost": True}))
        with Watch(server) as watch:
            env, took = timed(lambda: server.rpc("session_connect", {"args": {"assetId": "ASSET-PROXIED"}}))
            listed, good_took = timed(lambda: server.call("fs_list", {"sessionId": good_session, "path": "/"}))
        watch.check()
        assert not env["ok"]
        message = env["error"]["message"]
        assert message.startswith(start), message
        assert printable(message) and len(message.encode()) < 400, message
        assert took < (30 if SANITIZED else 15) and listed and good_took < 5
    finally:
        proxy.close()


@pytest.fixture
def silent_dns(tmp_path):
    """A resolv.conf naming a DNS server that reads every query and never
    answers (a UDP socket on a loopback address of its own, port 53), with
    the resolver's retries made long: a lookup through it takes a minute."""
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("cannot make a mount namespace here")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _ in range(50):
        address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
        try:
            sock.bind((address, 53))
            break
        except OSError:
            continue
    else:
        pytest.skip("no loopback address with port 53 free")
    conf = tmp_path / "resolv.conf"
    conf.write_text(f"nameserver {address}\noptions timeout:30 attempts:2\n")
    yield conf
    sock.close()


def behind_dns(make_server, conf):
    """A server that sees `conf` as its /etc/resolv.conf: glibc takes no
    other path, so the server runs in a mount namespace of its own with the
    file bound over it (unshare makes its mounts private; nothing leaks to
    the machine)."""
    return make_server(env=ASAN_NO_QUARANTINE,
                       wrap=["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"', str(conf)])


# Each call's own limit (the README's), the error it ends with, and how it
# is made for a host name.
DEAD_NAME_CALLS = {
    "redis": (10, "Redis 连接失败: Connection timed out",
              lambda s, host: s.rpc("db_connect", {"args": {"inline": {"kind": "redis", "host": host}}})),
    "mysql": (10, "MySQL 连接失败: 连接超时（10s）",
              lambda s, host: s.rpc("db_connect", {"args": {"inline": {"kind": "mysql", "host": host, "username": "u"}}})),
    "ssh": (15, "连接 {host}:22 超时",
            lambda s, host: s.rpc("session_connect", {"args": {"assetId": host}})),
    # The proxy's name is the one looked up; the asset's goes to the proxy.
    "ssh proxy": (15, "连接 127.0.0.1:22 超时",
                  lambda s, host: s.rpc("session_connect", {"args": {"assetId": "via-" + host}})),
}


def test_a_name_whose_dns_server_never_answers_fails_within_the_call_limit(make_server, silent_dns):
    server = behind_dns(make_server, silent_dns)
    # More names than there are lookup threads, each asked for by every kind
    # of call at once.
    names = [f"host{i}.never-answers.test" for i in range(40)]
    for name in names:
        insert_asset(server, name, host=name, port=22, username=USER, auth_kind="agent")
        insert_asset(server, "via-" + name, host="127.0.0.1", port=22, username=USER, auth_kind="agent",
                     options_json=json.dumps({"proxy": f"socks5://{name}:1080"}))
    calls = [(kind, name) for name in names for kind in DEAD_NAME_CALLS]

    def run(kind, name):
        env, took = timed(lambda: DEAD_NAME_CALLS[kind][2](server, name))
        return kind, name, env, took

    with run_redis(password=None) as redis_port, Watch(server) as watch:
        with concurrent.futures.ThreadPoolExecutor(len(calls)) as pool:
            done = list(pool.map(lambda c: run(*c), calls))
            # An address needs no lookup: it connects at once meanwhile.
            by_address, address_took = timed(lambda: redis_connect(server, redis_port, password=None))
    watch.check()
    assert by_address["ok"] and address_took < 5, (by_address, address_took)
    slowest = {}
    for kind, name, env, took in done:
        limit, error, _ = DEAD_NAME_CALLS[kind]
        assert not env["ok"] and error.format(host=name) in env["error"]["message"], (kind, env)
        slowest[kind] = max(slowest.get(kind, 0), took)
    print("slowest per kind (s):", {k: round(v, 2) for k, v in slowest.items()})
    for kind, took in slowest.items():
        limit = DEAD_NAME_CALLS[kind][0]
        # The limit, its second, and a loaded machine's margin (a fifth of it).
        assert took < limit + 1 + limit / 5 * (2 if SANITIZED else 1), (kind, took)


# A tar that writes 100 MiB of terminal escapes, NUL and BEL bytes to its
# standard error, then fails.
FLOODING_TAR = """#!/bin/sh
printf 'tar: \\000\\007\\033]0;owned\\007\\033[2J' >&2
yes "$(printf '\\033[31mCannot open: \\a\\033[0m')" | head -c 104857600 >&2
exit 2
"""


@pytest.fixture
def flooding_tar_session(server):
    d = tempfile.mkdtemp(prefix="pelorix-e2e-tar-")
    os.chmod(d, 0o755)
    with open(os.path.join(d, "tar"), "w") as f:
        f.write(FLOODING_TAR)
    os.chmod(os.path.join(d, "tar"), 0o755)
    try:
        with run_sshd(f"SetEnv PATH={d}:/usr/bin:/bin\n") as (port, sshd_dir):
            yield key_session(server, port, sshd_dir, asset_id="ASSET-TAR")
    finally:
        shutil.rmtree(d, ignore_errors=True)


def test_a_remote_tar_flooding_its_error_output_gives_a_short_printable_error(server, flooding_tar_session, tmp_path):
    sid = flooding_tar_session
    calls = {
        "解压失败：": ("fs_extract", {"sessionId": sid, "path": "/tmp/backup.tar.gz"}),
        "远端打包失败：": ("fs_pack_download", {"sessionId": sid, "remotePath": "/tmp",
                                              "localPath": str(tmp_path / "pack.tar.gz")}),
    }
    with Watch(server) as watch:
        replies = {prefix: server.rpc(cmd, args) for prefix, (cmd, args) in calls.items()}
    watch.check()
    for prefix, env in replies.items():
        assert not env["ok"], env
        message = env["error"]["message"]
        said = message[message.index(prefix) + len(prefix):]
        assert said.startswith("tar: \\x00\\x07\\x1B]0;owned\\x07\\x1B[2J\\x1B[31mCannot open:"), said[:200]
        assert said.endswith("…") and len(said.encode()) <= 300 and printable(message), said


def test_a_large_redis_value_costs_at_most_twice_its_size_and_one_past_the_cap_is_refused(server):
    redis = pytest.importorskip("redis")
    fits, past = 48 * MIB, 100 * MIB
    with run_redis(password=None) as port:
        peer = redis.Redis(port=port)
        peer.set("fits", b"v" * fits)
        peer.set("past", b"v" * past)
        conn = server.call("db_connect", {"args": {"inline": {"kind": "redis", "host": "127.0.0.1",
                                                              "port": port}}})["connId"]
        for cmd, args in (("redis_command", {"connId": conn, "args": ["GET", "fits"]}),
                          ("redis_inspect", {"connId": conn, "key": "fits"})):
            with Watch(server) as watch:
                got = server.call(cmd, args)
            value = got if cmd == "redis_command" else got["value"]
            assert len(value) == fits and value == "v" * fits, cmd
            del got, value
            # The value as read, then as the reply's text: never both twice.
            watch.check(room_mib=2 * fits // MIB + 24)
        refusals = {"redis_command": ("Redis 命令失败: 回复过大（超过 64 MiB）", {"args": ["GET", "past"]}),
                    "redis_inspect": ("回复过大（超过 64 MiB）", {"key": "past"})}
        for cmd, (error, args) in refusals.items():
            with Watch(server) as watch:
                env = server.rpc(cmd, {"connId": conn, **args})
            watch.check()
            assert not env["ok"] and env["error"]["message"].endswith(error), env
