"""Clients that try to hold the server: replies nobody reads, bodies that
trickle or never come, a stop while calls wait on peers. Each test runs an
unrelated client's /healthz and /rpc throughout and compares them with a
quiet baseline taken in the same test; the time limits under test are the
shortened ones (PELORIX_HTTP_LIMIT_MS) where the test would otherwise wait
out 30 s, and every deadline here is such a limit plus a margin for a
loaded machine."""
import contextlib
import http.client
import json
import os
import selectors
import resource
import shutil
import signal
import socket
import sqlite3
import subprocess
import threading
import time

import pytest
import requests

from conftest import ASAN_NO_QUARANTINE, SANITIZED, STARVED_VPTR_CHECK, TSAN_BUILD, Server, under_asan
from peers import (MIB, FakeDocker, LoadProbe, REDIS_PASSWORD, REDIS_SERVER, docker_session, gone, key_session,
                   mysql_connect, redis_connect, run_mariadb, run_redis, run_sshd, status_kib)

LIMIT = 3.0  # the 30 s HTTP limits, as the tests shorten them
MARGIN = 10.0 if SANITIZED else 5.0  # what a loaded machine may add to a limit
STARVED = 256  # the descriptor limit of the starved servers
REPLY_BUDGET_MIB = 64  # PELORIX_REPLY_BUDGET_MIB of the servers whose replies go unread
RPC_HEAD = b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"


class Bystander(LoadProbe):
    """An unrelated client while the block runs: /healthz and a small /rpc
    (asset_list) over and over, each on a new connection, with the slowest
    answer of either; and the server's peak resident size. Its quiet
    baseline (slowest answer, resident size) is taken when it is made."""

    def __init__(self, server):
        super().__init__(server, rss_every=0.01, call_pause=0.02)
        self.failures = []
        self.baseline_kib = status_kib(server.proc.pid, "VmRSS")
        self.quiet = max(self._answer() for _ in range(5))

    def _answer(self):
        start = time.monotonic()
        r = requests.get(self.server.base + "/healthz", timeout=30)
        assert r.status_code == 200 and r.json()["ok"], r.text[:200]
        healthz = time.monotonic() - start
        start = time.monotonic()
        r = requests.post(self.server.base + "/rpc", json={"cmd": "asset_list"}, timeout=30)
        assert r.status_code == 200 and r.json()["ok"], r.text[:200]
        return max(healthz, time.monotonic() - start)

    def _calls(self):
        while not self.done.is_set():
            try:
                self.slowest = max(self.slowest, self._answer())
            except Exception as e:  # noqa: BLE001 - reported by check()
                self.failures.append(repr(e))
            self.calls += 1
            time.sleep(self.call_pause)

    def __exit__(self, *exc):
        super().__exit__(*exc)
        self.peak_kib = max(self.peak_kib, status_kib(self.server.proc.pid, "VmHWM"))

    def check(self, room_mib=256):
        grew = (self.peak_kib - self.baseline_kib) / 1024
        print(f"bystander: slowest {self.slowest:.3f} s over {self.calls} rounds (quiet {self.quiet:.3f} s); "
              f"peak {grew:.0f} MiB above quiet")
        assert not self.failures, self.failures[:3]
        assert self.calls > 0
        assert self.slowest < 1.0, f"/healthz or /rpc took {self.slowest:.2f} s (quiet {self.quiet:.2f} s)"
        room = room_mib * (2 if under_asan(self.server.proc.pid) else 1)
        assert grew < room, f"peak {grew:.0f} MiB above the quiet {self.baseline_kib // 1024} MiB"


def starved_server(make_server, env):
    """A server under a descriptor limit of STARVED."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    assert soft >= 1024, "the test itself needs descriptors for its clients"
    s = make_server(env={**ASAN_NO_QUARANTINE, **env}, start=False)
    s.command = lambda: ["prlimit", f"--nofile={STARVED}:{STARVED}", "--"] + Server.command(s)
    s.start()
    # UBSan probes an object's memory through a pipe, which a starved
    # process cannot always make (see conftest).
    s.tolerate(STARVED_VPTR_CHECK)
    return s


def open_sockets(pid):
    """The server's socket descriptors."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


def wait_sockets_at_most(pid, count, timeout):
    """Seconds until the server holds at most `count` sockets; fails past `timeout`."""
    start = time.monotonic()
    while open_sockets(pid) > count:
        assert time.monotonic() - start < timeout, f"{open_sockets(pid)} sockets still open after {timeout:.0f} s"
        time.sleep(0.1)
    return time.monotonic() - start


def wait_served_and_closed(pid, clients, count, timeout):
    """Seconds until the server has answered or closed every one of
    `clients` and then holds at most `count` sockets; fails past `timeout`.
    Counting the server's sockets alone would pass at once while a loaded
    server has not yet accepted the crowd."""
    start = time.monotonic()
    with selectors.DefaultSelector() as waiting:
        for c in clients:
            waiting.register(c, selectors.EVENT_READ)
        while waiting.get_map():
            left = timeout - (time.monotonic() - start)
            assert left > 0, f"{len(waiting.get_map())} clients neither answered nor closed after {timeout:.0f} s"
            for key, _ in waiting.select(min(left, 1.0)):
                waiting.unregister(key.fileobj)
    return time.monotonic() - start + wait_sockets_at_most(pid, count, timeout - (time.monotonic() - start))


def non_reader():
    """A client socket that will never read: its receive window is kept
    small, so the server's writes stop once the kernel's buffers are full."""
    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    return c


def reply_of(c):
    """(status, body) of the reply on `c` as far as it has come, peeked at
    (never read); (None, None) when there is none."""
    c.setblocking(False)
    try:
        seen = c.recv(64 * 1024, socket.MSG_PEEK)
    except OSError:
        return None, None
    finally:
        c.setblocking(True)
    if not seen.startswith(b"HTTP/1.1 "):
        return None, None
    _, _, body = seen.partition(b"\r\n\r\n")
    return int(seen.split(b" ")[1]), body.decode(errors="replace")


def fs_read_request(sid, path, size=15 * MIB):
    """The bytes of an fs_read on session `sid` of a new file of `size`
    bytes at `path`: its reply, the Base64 of the file, is about 4/3 of
    `size`."""
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    body = json.dumps({"cmd": "fs_read", "args": {"sessionId": sid, "path": str(path), "maxBytes": 64 * MIB}}).encode()
    return RPC_HEAD + b"Content-Length: %d\r\n\r\n" % len(body) + body


def send_unread(port, request, count):
    """`count` clients that send `request` all at once and never read the
    reply."""
    clients = [non_reader() for _ in range(count)]
    for c in clients:
        c.connect(("127.0.0.1", port))
    for c in clients:
        c.sendall(request)
    return clients


@contextlib.contextmanager
def file_session(server, kind, tmp_path):
    """(session id, a directory its target can write and read) of a local
    session, or of an SSH one whose files go over SFTP."""
    if kind == "local":
        yield server.call("session_connect_local")["id"], tmp_path
        return
    if not os.path.exists("/usr/sbin/sshd"):
        pytest.skip("needs sshd")
    with run_sshd() as (port, d):
        yield key_session(server, port, d), d


@pytest.mark.parametrize("kind", ["local", "ssh"])
def test_300_clients_at_once_that_never_read_a_20_mb_reply_hold_only_the_reply_budget(make_server, tmp_path, kind):
    """Each read takes its room in the reply budget before it reads the
    file, so 300 arriving in one instant hold no more than a few replies,
    and the rest are refused at once, before their files are read."""
    if TSAN_BUILD:
        pytest.skip("memory figures of a ThreadSanitizer build")
    server = starved_server(make_server, {"PELORIX_HTTP_LIMIT_MS": str(int(LIMIT * 1000)),
                                          "PELORIX_REPLY_BUDGET_MIB": str(REPLY_BUDGET_MIB)})
    with file_session(server, kind, tmp_path) as (sid, d):
        request = fs_read_request(sid, os.path.join(d, "big.bin"))
        quiet_sockets = open_sockets(server.proc.pid)
        with Bystander(server) as bystander:
            clients = send_unread(server.port, request, 300)
            sent = time.monotonic()
            # Each is closed a stall limit after its reply stopped moving, or
            # a keep-alive limit after its refusal (or earlier, for room when
            # descriptors ran short).
            took = wait_served_and_closed(server.proc.pid, clients, quiet_sockets + 4, LIMIT + MARGIN)
        replies = [reply_of(c) for c in clients]
        for c in clients:
            c.close()
    statuses = [status for status, _ in replies]
    print(f"all closed {took:.1f} s after the last request; replies: 200 x{statuses.count(200)}, "
          f"503 x{statuses.count(503)}, none x{statuses.count(None)}")
    # What the budget holds is the replies' text; while one is being built
    # its file's bytes (3/4 of it) sit beside it, so at most twice the
    # budget, and a margin for the threads and the crowd's buffers.
    bystander.check(room_mib=2 * REPLY_BUDGET_MIB + 64)
    assert set(statuses) <= {200, 503, None}
    assert statuses.count(200) > 0 and statuses.count(503) > 0
    assert {text for status, text in replies if status == 503} == {
        "服务端繁忙：待发送的大回复已占满内存额度，本次调用没有执行，请稍后重试"}
    assert time.monotonic() - sent < LIMIT + MARGIN
    server.wait_log("回复内存额度已满，拒绝需要大回复的调用")


def test_a_staging_download_never_reads_as_gone_when_descriptors_run_out(make_server):
    """300 clients download one staged item and never read: under 256
    descriptors some downloads cannot open the item, and are told so with
    503, never with the 404 of an item that does not exist."""
    server = starved_server(make_server, {"PELORIX_HTTP_LIMIT_MS": str(int(LIMIT * 1000))})
    item = requests.post(server.base + "/files/blob?name=big.bin", data=os.urandom(20 * MIB),
                         timeout=60).json()["data"]["id"]
    request = f"GET /files/blob?id={item} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    quiet_sockets = open_sockets(server.proc.pid)
    with Bystander(server) as bystander:
        clients = send_unread(server.port, request, 300)
        took = wait_served_and_closed(server.proc.pid, clients, quiet_sockets + 4, LIMIT + MARGIN)
    statuses = [reply_of(c)[0] for c in clients]
    for c in clients:
        c.close()
    print(f"all closed {took:.1f} s after the last request; replies: 200 x{statuses.count(200)}, "
          f"503 x{statuses.count(503)}, none x{statuses.count(None)}")
    bystander.check()
    assert 404 not in statuses and set(statuses) <= {200, 503, None}
    assert statuses.count(200) > 0
    # The item is still there for a client that reads.
    assert requests.get(server.base + f"/files/blob?id={item}", timeout=60).status_code == 200
    # The crowd's open failures: a line per reason, not per download.
    failures = [line for line in server.log_text().splitlines() if "暂存读取失败" in line]
    print(f"{statuses.count(503)} refused, {len(failures)} lines logged")
    assert len(failures) <= 2, failures[:5]


def test_a_stop_with_unread_replies_and_a_blocking_redis_call_ends_within_its_grace(make_server, tmp_path):
    if not os.path.exists(REDIS_SERVER):
        pytest.skip("needs redis-server")
    redis = pytest.importorskip("redis")
    grace = 2
    server = make_server(env={"PELORIX_STOP_GRACE": str(grace)})
    for i in range(20):
        server.call("asset_create", {"args": {"kind": "ssh", "name": f"留下的资产-{i}", "host": "10.0.0.1"}})
    with run_redis(REDIS_PASSWORD) as port:
        conn = redis_connect(server, port)["data"]["connId"]
        peer = redis.Redis(host="127.0.0.1", port=port, password=REDIS_PASSWORD)
        outcome = {}
        blocked = threading.Thread(target=lambda: outcome.update(env=server.rpc(
            "redis_command", {"connId": conn, "args": ["BLPOP", "q", "0"]})))
        blocked.start()
        deadline = time.monotonic() + 10
        while not any(c["cmd"] == "blpop" for c in peer.client_list()):
            assert time.monotonic() < deadline, "BLPOP never reached the server"
            time.sleep(0.05)
        request = fs_read_request(server.call("session_connect_local")["id"], tmp_path / "big.bin")
        with Bystander(server) as bystander:
            clients = send_unread(server.port, request, 50)
            time.sleep(1)
        bystander.check()
        stopped = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        status = server.proc.wait(timeout=grace + 30)
        took = time.monotonic() - stopped
        blocked.join(timeout=10)
        # The peer's wait is over too: the console's connection is gone.
        deadline = time.monotonic() + 10
        while any(c["cmd"] == "blpop" for c in peer.client_list()):
            assert time.monotonic() < deadline, "the BLPOP still waits on the Redis server"
            time.sleep(0.05)
        peer.close()
    for c in clients:
        c.close()
    print(f"stopped in {took:.2f} s with a grace of {grace} s")
    assert status == 0
    assert took < grace + 2 + (5 if SANITIZED else 0)
    assert outcome["env"] == {"ok": False, "error": {
        "code": "timeout", "message": "操作超时: 服务端正在停止，调用在停止的宽限期内没有完成，已中止"}}
    log = server.log_text()
    assert "停止的宽限期已过，中止仍在进行的请求" in log and "Pelorix 服务端已退出" in log
    # The store was closed and its log folded in: data.db alone holds every row.
    copy = tmp_path / "copy.db"
    copy.write_bytes((server.data_dir / "data.db").read_bytes())
    with sqlite3.connect(copy) as db:
        names = {n for (n,) in db.execute("SELECT name FROM asset")}
    assert {f"留下的资产-{i}" for i in range(20)} <= names


def test_a_stop_ends_a_mysql_statement_and_a_command_on_an_ssh_target_within_its_grace(make_server):
    if not os.path.exists("/usr/sbin/mariadbd"):
        pytest.skip("needs mariadbd")
    grace = 2
    server = make_server(env={"PELORIX_STOP_GRACE": str(grace)})
    fake = FakeDocker()
    fake.can("ps")
    open(os.path.join(fake.dir, "ps.hang"), "w").close()
    try:
        stopped_in, outcome = stop_during_peer_waits(server, fake, grace)
    finally:
        shutil.rmtree(fake.dir, ignore_errors=True)
    stop_error = {"ok": False, "error": {
        "code": "timeout", "message": "操作超时: 服务端正在停止，调用在停止的宽限期内没有完成，已中止"}}
    assert outcome == {"status": 0, "sql": stop_error, "ssh": stop_error}
    assert stopped_in < grace + 2 + (5 if SANITIZED else 0)


def sleepers(db_dir):
    """How many SLEEP statements the MySQL server in `db_dir` runs."""
    out = subprocess.run(["mariadb", "--no-defaults", f"--socket={db_dir}/sock", "-uroot", "-N", "-e",
                          "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE 'SELECT SLEEP%'"],
                         check=True, capture_output=True, text=True).stdout
    return int(out)


def stop_during_peer_waits(server, fake, grace):
    """SIGTERM while a MySQL statement and a command on an SSH target run;
    (seconds the stop took, the exit status and both calls' envelopes)."""
    with run_mariadb() as (port, db_dir), run_sshd(f"SetEnv PATH={fake.dir}:/usr/bin:/bin\n") as (ssh_port, _):
        conn = mysql_connect(server, port)
        sid = docker_session(server, ssh_port)
        outcome = {}
        waits = [threading.Thread(target=lambda: outcome.update(sql=server.rpc(
                     "db_query", {"connId": conn, "sql": "SELECT SLEEP(600)", "timeoutMs": 600_000}))),
                 threading.Thread(target=lambda: outcome.update(ssh=server.rpc("docker_ps", {"sessionId": sid})))]
        for t in waits:
            t.start()
        pid_file = os.path.join(fake.dir, "ps.pid")
        deadline = time.monotonic() + 10
        while not os.path.exists(pid_file):
            assert time.monotonic() < deadline, "the command never started on the target"
            time.sleep(0.05)
        while not sleepers(db_dir):
            assert time.monotonic() < deadline, "the statement never reached the MySQL server"
            time.sleep(0.05)
        with Bystander(server) as bystander:
            time.sleep(1)
        bystander.check()
        pid = int(open(pid_file).read())
        stopped = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        status = server.proc.wait(timeout=grace + 30)
        took = time.monotonic() - stopped
        for t in waits:
            t.join(timeout=10)
        # Neither is left running on its peer.
        deadline = time.monotonic() + 10
        while not gone(pid):
            assert time.monotonic() < deadline, "the command still runs on the target"
            time.sleep(0.1)
        while sleepers(db_dir):
            assert time.monotonic() < deadline, "the statement still runs on the MySQL server"
            time.sleep(0.1)
    print(f"stopped in {took:.2f} s with a grace of {grace} s")
    outcome["status"] = status
    return took, outcome


def drip_body(port, head, first, rate, stop, pace=0.1):
    """A client that sends `head`, then `first` bytes at once, then `rate`
    bytes a second until `stop` is set; its socket."""
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(head)
    chunk = b"x" * (1 << 20)
    left = first
    while left > 0:
        c.sendall(chunk[:min(left, len(chunk))])
        left -= min(left, len(chunk))

    def run():
        piece = b"x" * int(rate * pace)
        while not stop.is_set():
            try:
                c.sendall(piece)
            except OSError:
                return
            time.sleep(pace)

    threading.Thread(target=run, daemon=True).start()
    return c


def search_request(size):
    """An asset_search whose body is `size` bytes, nearly all of it `q`. The
    query is far longer than any LIKE pattern SQLite takes: an error
    envelope, but one that went through the whole call."""
    head, tail = b'{"cmd":"asset_search","args":{"q":"', b'"}}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


def post_seconds(port, body):
    """(status, headers, body, seconds) of one /rpc POST on a new connection."""
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        conn.request("POST", "/rpc", body, {"Content-Type": "application/json"})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read(), time.monotonic() - start
    finally:
        conn.close()


def test_slow_large_bodies_hold_only_what_they_sent(server):
    """Bodies that declare 256 MiB (or come chunked) and then trickle at
    17 KiB/s, just above the pace floor, hold the budget only for what has
    arrived: a 2 MiB request beside them is served about as fast as alone."""
    body = search_request(2 * MIB)
    quiet = min(post_seconds(server.port, body)[3] for _ in range(3))
    stop = threading.Event()
    slow = [drip_body(server.port, RPC_HEAD + b"Content-Length: %d\r\n\r\n" % (256 * MIB), 40 * MIB, 17 << 10, stop),
            drip_body(server.port, RPC_HEAD + b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % (200 * MIB), 40 * MIB, 17 << 10,
                      stop)]
    try:
        time.sleep(1)  # the first 40 MiB of each are in
        with Bystander(server) as bystander:
            served = [post_seconds(server.port, body) for _ in range(3)]
    finally:
        stop.set()
        for c in slow:
            c.close()
    bystander.check(room_mib=1024)
    for status, _, reply, took in served:
        assert status == 200 and reply.endswith(b'"ok":false}'), reply[:200]
        print(f"2 MiB request: {took:.3f} s beside the slow bodies, {quiet:.3f} s alone")
        assert took - quiet < 2


def test_a_full_body_budget_refuses_with_503_within_the_room_wait(server):
    """One body that has sent enough to hold the whole 512 MiB budget, then
    pauses: a 2 MiB request waits for room at most the room wait (5 s) and
    is refused with 503, a Chinese text and Retry-After; once the holder is
    gone the same request is served."""
    stop = threading.Event()
    stop.set()  # sends its first part only, then nothing
    holder = drip_body(server.port, RPC_HEAD + b"Content-Length: %d\r\n\r\n" % (256 * MIB), 175 * MIB, 0, stop)
    body = search_request(2 * MIB)
    try:
        time.sleep(1)
        with Bystander(server) as bystander:
            status, headers, reply, took = post_seconds(server.port, body)
    finally:
        holder.close()
    bystander.check(room_mib=1024)
    print(f"refused after {took:.2f} s")
    assert status == 503 and headers.get("Retry-After") == "5", (status, headers)
    assert reply.decode() == "服务端繁忙：正在接收的大请求已占满内存额度，请稍后重试"
    assert 4.5 < took < 5 + MARGIN
    deadline = time.monotonic() + 10
    while (got := post_seconds(server.port, body))[0] != 200:
        assert time.monotonic() < deadline, got[:3]
        time.sleep(0.2)


def test_header_only_chunked_posts_are_closed_at_the_stall_limit_and_others_served(make_server):
    """240 chunked POSTs that send their header and never a body byte,
    under 256 descriptors: none waits in a queue, each is closed by the
    stall limit (or earlier, for room), and a 2 MiB request is served
    meanwhile."""
    server = starved_server(make_server, {"PELORIX_HTTP_LIMIT_MS": str(int(LIMIT * 1000))})
    quiet_sockets = open_sockets(server.proc.pid)
    body = search_request(2 * MIB)
    with Bystander(server) as bystander:
        crowd = []
        for _ in range(240):
            c = socket.create_connection(("127.0.0.1", server.port), timeout=30)
            c.sendall(RPC_HEAD + b"Transfer-Encoding: chunked\r\n\r\n")
            crowd.append(c)
        status, _, reply, took = post_seconds(server.port, body)
        closed_in = wait_sockets_at_most(server.proc.pid, quiet_sockets + 4, LIMIT + MARGIN)
    for c in crowd:
        c.settimeout(1)
        assert c.recv(4096) == b""  # closed without a reply
        c.close()
    bystander.check(room_mib=1024)
    print(f"2 MiB request beside the crowd: {took:.3f} s; crowd closed {closed_in:.1f} s after it")
    assert status == 200 and reply.endswith(b'"ok":false}'), reply[:200]
    assert took < LIMIT
