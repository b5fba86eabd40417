"""The peers the end-to-end tests start and the helpers that drive the
server as a user's browser and a sync peer would, in one place: test
modules share these and never import each other. Fixtures built on them
(sshd, endpoint) are in conftest.py.

Every peer runs on a free loopback port in a temp directory of its own and
is stopped by pid."""
import contextlib
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time

import requests
import websocket


# ---- Free ports and peers started on them ----


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_answers(port):
    """Whether something accepts TCP connections on the loopback port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def listens(pid, port):
    """Whether process `pid` itself holds the socket listening on loopback
    `port`, rather than some other process that took the port."""
    wanted = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in list(f)[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    wanted.add(f"socket:[{fields[9]}]")
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") in wanted:
                return True
        except OSError:
            pass
    return False


def start_peer(launch, what, ready=port_answers, timeout=60):
    """Starts a test's peer with `launch(port)` on a free loopback port and
    gives (port, process) once the peer itself listens there and `ready(port)`.

    The port can be taken between the pick and the peer's bind (by another
    test's peer, or as the local end of an outgoing connection): the peer
    then exits at start, and is started again on a new port. Until it has
    exited, whoever took the port answers on it, so readiness counts only
    once the listening socket is the peer's own."""
    for _ in range(5):
        port = free_port()
        proc = launch(port)
        deadline = time.time() + timeout
        while proc.poll() is None:
            if listens(proc.pid, port) and ready(port):
                return port, proc
            if time.time() > deadline:
                proc.kill()
                proc.wait()
                raise RuntimeError(f"{what} did not start")
            time.sleep(0.05)
    raise RuntimeError(f"{what} exited at start five times")


# ---- SSH test server ----


SSHD = "/usr/sbin/sshd"
USER = "pelorixssh"
PASSWORD = "Pel0rix-test-pw"


def wait_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


@contextlib.contextmanager
def run_sshd(extra_config="", sftp="internal-sftp"):
    """A root sshd on a free loopback port accepting USER by password and by
    the keys in <dir>/authorized_keys; yields (port, dir). `extra_config`
    lines are added to its sshd_config; `sftp` is its sftp subsystem."""
    os.makedirs("/run/sshd", exist_ok=True)
    subprocess.run(["flock", "/tmp/pelorix-ssh-user.lock", "sh", "-c",
                    f"id -u {USER} >/dev/null 2>&1 || useradd -m -s /bin/sh {USER}; "
                    f"echo {USER}:{PASSWORD} | chpasswd"], check=True)
    d = tempfile.mkdtemp(prefix="pelorix-e2e-sshd-")
    os.chmod(d, 0o755)  # sshd reads authorized_keys as the test user
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/host_ed25519"], check=True)
    log = open(f"{d}/sshd.log", "ab")

    def launch(port):
        with open(f"{d}/sshd_config", "w") as f:
            f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {d}/host_ed25519\nPidFile {d}/sshd.pid\n"
                    f"AuthorizedKeysFile {d}/authorized_keys\nUsePAM no\nStrictModes no\n"
                    f"PasswordAuthentication yes\nKbdInteractiveAuthentication no\nSubsystem sftp {sftp}\n"
                    + extra_config)
        return subprocess.Popen([SSHD, "-D", "-e", "-f", f"{d}/sshd_config"], stdout=log, stderr=log)
    try:
        port, proc = start_peer(launch, "sshd")
    except RuntimeError:
        raise AssertionError(open(f"{d}/sshd.log").read())
    try:
        yield port, d
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        log.close()
        shutil.rmtree(d, ignore_errors=True)


def children(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if ppid == pid:
            kids.append(int(entry))
    return kids


def kill_tree(pid):
    """Kills an sshd we started and every connection process under it, so
    the server sees its link end."""
    pending, tree = [pid], []
    while pending:
        p = pending.pop()
        tree.append(p)
        pending += children(p)
    for p in tree:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    # A zombie whose parent has not reaped it yet is gone too.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "Z"


def restart_sshd(d, port):
    """Kills the fixture's sshd with its connections and starts another on
    the same port and host key."""
    with open(f"{d}/sshd.pid") as f:
        kill_tree(int(f.read()))
    proc = subprocess.Popen([SSHD, "-D", "-e", "-f", f"{d}/sshd_config"],
                            stdout=open(f"{d}/sshd-again.log", "ab"), stderr=subprocess.STDOUT)
    assert wait_port(port), open(f"{d}/sshd-again.log").read()
    return proc


def key_session(server, port, d, asset_id="ASSET-FILES"):
    """An SSH session on the sshd at `port` (made by run_sshd in `d`), by key."""
    key = os.path.join(d, "client_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    os.rename(key + ".pub", os.path.join(d, "authorized_keys"))
    insert_asset(server, asset_id, host="127.0.0.1", port=port, username=USER, auth_kind="key",
                 key_path=key, options_json='{"autoAcceptUnknownHost":true}')
    return server.call("session_connect", {"args": {"assetId": asset_id}})["id"]


# ---- The server's database, read and written beside it ----


def db(server):
    return sqlite3.connect(str(server.data_dir / "data.db"), timeout=10)


def insert_asset(server, asset_id, **cols):
    row = {"id": asset_id, "kind": "ssh", "name": asset_id, "options_json": "{}", "created_at": 1, "updated_at": 1}
    row.update(cols)
    with db(server) as c:
        c.execute(f"INSERT INTO asset ({','.join(row)}) VALUES ({','.join('?' * len(row))})", list(row.values()))


def audit_rows(server, kind="connect"):
    with db(server) as c:
        return c.execute("SELECT session_id, asset_id, source, payload_json FROM audit_log WHERE kind = ?",
                         (kind,)).fetchall()


# ---- What a browser does: channel and event sockets, typing ----


CLEAR = b"\x1b[2J\x1b[3J\x1b[H"


class ChannelReader:
    """Reads one /ws/channel/{id} socket on a thread and keeps its bytes."""

    def __init__(self, server, channel_id, read=True, sockopt=()):
        self.id = channel_id
        self.ws = websocket.create_connection(server.ws_url(f"/ws/channel/{channel_id}"), timeout=30,
                                              sockopt=sockopt)
        self.data = bytearray()
        self.closed = False
        self.lock = threading.Lock()
        if read:
            threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            while True:
                op, payload = self.ws.recv_data()
                if op == websocket.ABNF.OPCODE_CLOSE:
                    break
                with self.lock:
                    self.data += payload
                self.took(len(payload))
        except Exception:
            pass
        self.closed = True

    def took(self, n):
        """Called after each frame of n bytes: a reader as fast as it gets."""

    def wait_for(self, pattern, timeout=15):
        rx = re.compile(pattern.encode() if isinstance(pattern, str) else pattern)
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                m = rx.search(self.data)
            if m:
                return m
            time.sleep(0.02)
        raise AssertionError(f"{pattern!r} not seen on {self.id}: {bytes(self.data[-400:])!r}")


class Events:
    def __init__(self, server):
        self.ws = server.events_socket()
        self.items = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            while True:
                self.items.append(json.loads(self.ws.recv()))
        except Exception:
            pass

    def wait_for(self, name, pred, timeout=15, after=0):
        """The payload of the first `name` event, past the first `after`
        events, that matches."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for e in list(self.items)[after:]:
                if e.get("event") == name and pred(e["payload"]):
                    return e["payload"]
            time.sleep(0.02)
        raise AssertionError(f"no {name} matching after {after}; got {self.items[-5:]}")


def write(server, tab, text, client="A"):
    return server.rpc("terminal_write", {"args": {"tabId": tab, "data": list(text.encode()), "clientId": client}})


def attach(server, session_id, channel, client="A"):
    return server.call("terminal_attach", {"sessionId": session_id, "cols": 80, "rows": 24,
                                           "channel": channel, "clientId": client})


def poll(fn, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.05)
    return fn()


# ---- MariaDB ----


DB_USER, DB_PASSWORD = "console", "p@ss:/#%word"


def mysql(datadir, sql):
    subprocess.run(["mariadb", "--no-defaults", f"--socket={datadir}/sock", "-uroot", "-e", sql], check=True,
                   capture_output=True)


@contextlib.contextmanager
def run_mariadb():
    """A MariaDB server on a free loopback port with the test user; yields
    (port, dir)."""
    d = tempfile.mkdtemp(prefix="pelorix-e2e-mariadb-")
    os.chmod(d, 0o755)
    # A temp directory of its own: servers set up side by side in the shared
    # /tmp have lost each other's temporary tables.
    os.mkdir(f"{d}/tmp")
    subprocess.run(["mariadb-install-db", "--no-defaults", f"--datadir={d}/data", "--auth-root-authentication-method=normal",
                    "--skip-test-db", "--user=root", f"--tmpdir={d}/tmp"], check=True, capture_output=True)

    def launch(port):
        return subprocess.Popen(["/usr/sbin/mariadbd", "--no-defaults", "--user=root", f"--datadir={d}/data",
                                 f"--socket={d}/sock", f"--port={port}", "--bind-address=127.0.0.1",
                                 f"--pid-file={d}/pid", f"--tmpdir={d}/tmp", f"--log-error={d}/err"])
    # Its own socket file answering says this server is up; the port then is its own.
    port, proc = start_peer(launch, "mariadbd", ready=lambda port: subprocess.run(
        ["mariadb-admin", "--no-defaults", f"--socket={d}/sock", "-uroot", "ping"], capture_output=True).returncode == 0)
    try:
        mysql(d, f"CREATE USER '{DB_USER}'@'%' IDENTIFIED BY '{DB_PASSWORD}'; GRANT ALL ON *.* TO '{DB_USER}'@'%';")
        yield port, d
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        shutil.rmtree(d, ignore_errors=True)


def mysql_connect(server, port, **extra):
    target = {"kind": "mysql", "host": "127.0.0.1", "port": port, "username": DB_USER, "password": DB_PASSWORD}
    target.update(extra)
    return server.call("db_connect", {"args": {"inline": target}})["connId"]



def mysql_query(server, conn, sql, **kw):
    return server.call("db_query", {"connId": conn, "sql": sql, **kw})


# ---- Redis ----


REDIS_PASSWORD = "p@ss:/#%word"
REDIS_SERVER = "/usr/bin/redis-server"


@contextlib.contextmanager
def run_redis(password=None):
    """A redis-server on a free loopback port; yields its port."""
    d = tempfile.mkdtemp(prefix="pelorix-e2e-redis-")

    def launch(port):
        cmd = [REDIS_SERVER, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
               "--daemonize", "no", "--dir", d]
        if password:
            cmd += ["--requirepass", password]
        return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def pong(port):
        ping = subprocess.run(["redis-cli", "-p", str(port), "--no-auth-warning", *(["-a", password] if password else []),
                               "PING"], capture_output=True, text=True)
        return ping.stdout.strip() == "PONG"
    port, proc = start_peer(launch, "redis-server", ready=pong)
    try:
        yield port
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        shutil.rmtree(d, ignore_errors=True)


def redis_connect(server, port, password=REDIS_PASSWORD, host="127.0.0.1"):
    target = {"kind": "redis", "host": host, "port": port}
    if password is not None:
        target["password"] = password
    return server.rpc("db_connect", {"args": {"inline": target}})


# ---- Loopback targets of port forwards ----


BYE = b"<bye>"


@contextlib.contextmanager
def echo_server():
    """Echoes every byte; once the client's side ends, sends BYE and closes.
    Yields its port."""
    lsock = socket.create_server(("127.0.0.1", 0))
    port = lsock.getsockname()[1]

    def serve(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)
            conn.sendall(BYE)

    def accept():
        while True:
            try:
                conn, _ = lsock.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    try:
        yield port
    finally:
        lsock.close()


def recv_all(sock, timeout=20):
    sock.settimeout(timeout)
    out = bytearray()
    while chunk := sock.recv(65536):
        out += chunk
    return bytes(out)


def exchange(port, payload, timeout=20, pause=0):
    """Sends payload (from a thread, so both directions flow at once), ends
    the sending side and returns everything received up to the end. With
    `pause`, reading starts that many seconds late."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        def send():
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
        t = threading.Thread(target=send)
        t.start()
        time.sleep(pause)
        got = recv_all(s, timeout)
        t.join()
        return got


# ---- The fake docker CLI (tests/fakes/docker) ----


FAKE_DOCKER = os.path.join(os.path.dirname(__file__), "..", "fakes", "docker")


class FakeDocker:
    """A directory holding the fake docker, its canned answers and its log;
    world-writable so the sshd's test user can log there too."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="pelorix-e2e-docker-")
        os.chmod(self.dir, 0o777)
        shutil.copy(FAKE_DOCKER, os.path.join(self.dir, "docker"))
        os.chmod(os.path.join(self.dir, "docker"), 0o755)
        self.calls_dir = os.path.join(self.dir, "calls")
        os.mkdir(self.calls_dir)
        os.chmod(self.calls_dir, 0o777)
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        with open(os.path.join(self.home, ".profile"), "w") as f:
            f.write(f'PATH="{self.dir}:$PATH"; export PATH\n')

    def can(self, sub, out=None, err=None, rc=None):
        for suffix, value in (("out", out), ("err", err), ("rc", rc)):
            path = os.path.join(self.dir, f"{sub}.{suffix}")
            if value is None:
                if os.path.exists(path):
                    os.remove(path)
            else:
                with open(path, "wb") as f:
                    f.write(value.encode() if isinstance(value, str) else value)

    def calls(self):
        out = []
        for name in sorted(os.listdir(self.calls_dir)):
            with open(os.path.join(self.calls_dir, name), "rb") as f:
                out.append([a.decode() for a in f.read().split(b"\0")])
        return out

    def take_calls(self, wait_for=0):
        """The calls so far, forgotten once read; waits up to 10 s for at
        least `wait_for` of them (a tab's command starts after its reply)."""
        deadline = time.time() + 10
        while len(self.calls()) < wait_for and time.time() < deadline:
            time.sleep(0.05)
        got = self.calls()
        for name in os.listdir(self.calls_dir):
            os.remove(os.path.join(self.calls_dir, name))
        return got


def docker_session(server, port):
    """An SSH session by password on the sshd at `port` (the asset ASSET-DOCKER)."""
    server.call("vault_init_master", {"password": "master-password-1"})
    cred = server.call("credential_save", {"name": "pw", "kind": "password", "secret": PASSWORD})["id"]
    insert_asset(server, "ASSET-DOCKER", host="127.0.0.1", port=port, username=USER, auth_kind="password",
                 cred_id=cred)
    return server.call("session_connect", {"args": {"assetId": "ASSET-DOCKER", "acceptHostKey": True}})["id"]


def docker_audit(server):
    with db(server) as c:
        return c.execute("SELECT session_id, asset_id, source, payload_json, exit_code, duration_ms FROM audit_log"
                         " WHERE kind = 'docker_action' ORDER BY id").fetchall()


PS = ("WARNING: Error loading config file: /root/.docker/config.json: permission denied\r\n"
      "\r\n"
      '{"ID":"c1","Names":"web","Image":"nginx","State":"running","Status":"Up 2 hours",'
      '"Ports":"0.0.0.0:80->80/tcp","Labels":"a=b,com.docker.compose.project=shop,c=d"}\r\n'
      "\r\n"
      '{"ID":"c2","Names":"db","Image":"postgres","State":"exited","Status":"Exited (0) 1 day ago",'
      '"Ports":null,"Labels":""}\r\n'
      '{"ID":"c3","Names":"job","Image":"busybox","State":"Running","Status":"Up","Ports":"",'
      '"Labels":"com.docker.compose.project="}\r\n')


# ---- The fake WS-Management endpoint (tests/fakes/wsman_endpoint.py) ----


FAKE_WSMAN = os.path.join(os.path.dirname(__file__), "..", "fakes", "wsman_endpoint.py")
WIN_USER, WIN_PASSWORD = "winadmin", "W1n-e2e-pw"


class Endpoint:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="pelorix-e2e-wsman-")
        self.rules = os.path.join(self.dir, "rules.json")
        self.log = os.path.join(self.dir, "log.jsonl")
        self.set_rules([])
        self.out = open(os.path.join(self.dir, "endpoint.out"), "ab")
        self.port, self.proc = start_peer(
            lambda port: subprocess.Popen(["/usr/bin/python3", FAKE_WSMAN, "--port", str(port), "--user", WIN_USER,
                                           "--password", WIN_PASSWORD, "--rules", self.rules, "--log", self.log],
                                          stdout=self.out, stderr=self.out),
            "fake endpoint")

    def set_rules(self, rules):
        with open(self.rules, "w") as f:
            json.dump(rules, f)

    def scripts(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(l)["script"] for l in f if '"script"' in l]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.out.close()


def winrm_session(server, endpoint):
    server.call("vault_init_master", {"password": "master-password-1"})
    cred = server.call("credential_save", {"name": "win pw", "kind": "password", "secret": WIN_PASSWORD})["id"]
    insert_asset(server, "ASSET-WIN", kind="winrm", host="127.0.0.1", port=endpoint.port, username=WIN_USER,
                 auth_kind="password", cred_id=cred)
    info = server.call("session_connect", {"args": {"assetId": "ASSET-WIN"}})
    assert info["kind"] == "winrm" and info["status"] == "connected"
    return info["id"]


# ---- Sync bundles through /sync/rpc ----


def sid(n):
    """A valid sync id (26 ASCII letters or digits), distinct per n."""
    return f"01SYNCE2E{n:017d}"


def db_rows(server, sql, *params):
    db = sqlite3.connect(server.data_dir / "data.db")
    try:
        return db.execute(sql, params).fetchall()
    finally:
        db.close()


def sync_rpc(server, cmd, args=None):
    """One call through /sync/rpc with the server's own token; the envelope."""
    token = db_rows(server, "select value from setting where key='sync.token'")[0][0]
    body = {"cmd": cmd} if args is None else {"cmd": cmd, "args": args}
    r = server.post("/sync/rpc", body, headers={"x-pelorix-sync-token": token})
    assert r.status_code == 200, r.text
    return r.json()


def import_bundle(server, b):
    """sync_import of bundle `b` through /sync/rpc; the envelope."""
    return sync_rpc(server, "sync_import", {"args": {"bundle": b}})


def bundle(groups=(), assets=(), creds=(), protocol=1):
    return {"protocol": protocol, "origin": "peer0001", "exportedAt": 1, "groups": list(groups),
            "assets": list(assets), "creds": list(creds)}


def asset(id, name, updated=1000, **extra):
    a = {"id": id, "kind": "ssh", "name": name, "host": "10.0.0.1", "updatedAt": updated, "createdAt": 10}
    a.update(extra)
    return a


# ---- Memory figures of the server process ----


MIB = 1 << 20


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def post(port, body, path="/rpc"):
    """POSTs `body`, a list of pieces sent one after the other (so a large
    body is held once), on a connection of its own; (status, reply body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        length = str(sum(len(piece) for piece in body))
        conn.request("POST", path, body, {"Content-Type": "application/json", "Content-Length": length})
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


def array_body(head, element, tail, size):
    """The pieces of a body of about `size` bytes: `head`, then `element`
    repeated (each followed by a comma but the last), then `tail`."""
    count = max(1, (size - len(head) - len(tail)) // (len(element) + 1))
    return [head, (element + b",") * (count - 1) + element, tail]


TERMINAL_WRITE = b'{"cmd":"terminal_write","args":{"args":{"tabId":"no-such-tab","data":['


def reset_peak(pid):
    """Sets VmHWM back to the current VmRSS, so the next peak is this test's."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def quiet_asset_list(server, times=20):
    """The slowest of `times` asset_list calls on a quiet server, each on a
    connection of its own (so each connection loop answers some)."""
    slowest = 0.0
    for _ in range(times):
        t = time.monotonic()
        requests.post(server.base + "/rpc", json={"cmd": "asset_list"}, timeout=30).raise_for_status()
        slowest = max(slowest, time.monotonic() - t)
    return slowest


class LoadProbe:
    """While its block runs: the server's largest resident size, sampled
    every `rss_every` seconds, and asset_list called over and over, each
    on a new connection (so every connection loop answers some), with
    `call_pause` seconds between calls; keeps the slowest call and the
    count. The measure of what a hostile peer costs the server's other
    users, taken beside a quiet baseline."""

    def __init__(self, server, rss_every=0.005, call_pause=0.0):
        self.server, self.rss_every, self.call_pause = server, rss_every, call_pause
        self.peak_kib, self.slowest, self.calls = 0, 0.0, 0
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self._rss), threading.Thread(target=self._calls)]

    def _rss(self):
        while not self.done.is_set():
            self.peak_kib = max(self.peak_kib, status_kib(self.server.proc.pid, "VmRSS"))
            time.sleep(self.rss_every)

    def _calls(self):
        while not self.done.is_set():
            start = time.monotonic()
            self.server.call("asset_list")
            self.slowest = max(self.slowest, time.monotonic() - start)
            self.calls += 1
            time.sleep(self.call_pause)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        for t in self.threads:
            t.join()
