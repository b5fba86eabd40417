"""Fixtures that run the real pelorix-server binary, and those of the peers
that several test modules use (the rest of each peer is in peers.py).

Each server gets its own free loopback port, a temp data directory and a temp
web root; it is stopped by pid at the end of the test.
"""
import json
import mmap
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest
import requests
import websocket

from peers import SSHD, Endpoint, free_port, run_sshd

BIN = os.environ.get("PELORIX_BIN") or str(Path(__file__).resolve().parents[2] / "build" / "pelorix-server")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "waits: spends most of its time waiting out a fixed 30 s limit of the server, on next to no "
                   "CPU; `make test` runs these on a worker of their own (scripts/e2e)")


def _links(binary, library):
    try:
        return re.search(library, subprocess.run(["ldd", binary], capture_output=True).stdout) is not None
    except OSError:
        return False


# ThreadSanitizer's own allocator and shadow memory make the server's memory
# figures say nothing about the server: tests of those figures skip there.
# (Under AddressSanitizer they run on a `lean_server`, below.)
TSAN_BUILD = _links(BIN, rb"libtsan\.so")
def _holds(binary, text):
    try:
        with open(binary, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            return m.find(text) >= 0
    except (OSError, ValueError):
        return False


# Any sanitizer build runs several times slower, and so does the coverage
# build (no optimisation, a counter on every line): waits get more room
# there, and memory figures say little.
SANITIZED = _links(BIN, rb"lib[at]san\.so") or _holds(BIN, b"__gcov_dump")


def within(limit):
    """How long a test may wait for what the server bounds by `limit`
    seconds: the limit and room for a loaded machine (CI may run the suite
    on two busy cores), more under a sanitizer. Far below a hang, which is
    what such a bound tells apart."""
    return (2 * limit + 10) * (3 if SANITIZED else 1)


SANITIZER_REPORT = re.compile(r"WARNING: ThreadSanitizer|ERROR: (?:Address|Leak)Sanitizer|runtime error:")

# UBSan's check of an object's dynamic type first probes that its memory is
# readable by writing it into a pipe; a process with no two descriptors
# free fails that probe and reports a live object as having an invalid
# vptr, with memory it "cannot print". A test that starves the server of
# descriptors tolerates just these reports (see Server.tolerate).
STARVED_VPTR_CHECK = re.compile(
    r"^[^\n]*: runtime error: member (?:access within|call on) address 0x[0-9a-f]+"
    r" which does not point to an object of type '[^'\n]*'\n"
    r"0x[0-9a-f]+: note: object has invalid vptr\n<memory cannot be printed>\n"
    r"(?: +#\d+ [^\n]*\n)*\n?", re.M)


class PortTaken(Exception):
    """Another process took the port picked for a server."""


class Server:
    def __init__(self, tmp, args=(), env=None, web_files=None, start=True, listen_host="127.0.0.1", cwd=None,
                 data_dir=None, wrap=()):
        self.tmp = Path(tmp)
        self.cwd = cwd
        self.data_dir = Path(data_dir) if data_dir else self.tmp / "data"
        self.web_root = self.tmp / "web"
        self.web_root.mkdir(parents=True, exist_ok=True)
        files = {"index.html": "<html><head><title>t</title></head><body>hi</body></html>"}
        if web_files is not None:
            files = web_files
        for name, content in files.items():
            p = self.web_root / name
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(content if isinstance(content, bytes) else content.encode())
        self.port = free_port()
        self.listen = f"{listen_host}:{self.port}"
        self.tolerated = []
        self.extra_args = list(args)
        # A command that execs the server in the end (so the pid stays ours).
        self.wrap = list(wrap)
        self.env = dict(os.environ)
        self.env.pop("PELORIX_MASTER_KEY", None)
        if TSAN_BUILD:
            # The server ends with _exit and joins none of its threads, by
            # design: a thread that was just ending then is no leak.
            self.env["TSAN_OPTIONS"] = " ".join(filter(None, [self.env.get("TSAN_OPTIONS"), "report_thread_leaks=0"]))
        # An empty home: the server's local shells are login shells, and the
        # start-up files of whoever runs the tests must not slow them down.
        home = self.tmp / "home"
        home.mkdir(exist_ok=True)
        self.env["HOME"] = str(home)
        self.env.update(env or {})
        self.proc = None
        self.base = f"http://127.0.0.1:{self.port}"
        if start:
            self.start()

    def command(self):
        cmd = [BIN, "--listen", self.listen, "--data-dir", str(self.data_dir)]
        if "--sync-only" not in self.extra_args and "--web-root" not in self.extra_args:
            cmd += ["--web-root", str(self.web_root)]
        return self.wrap + cmd + self.extra_args

    def start(self, wait=True):
        # Tests run side by side and each peer picks a free port the same
        # way, so another process can take ours between the pick and the
        # bind: then a new port is picked, and a server is ready only once
        # its own /healthz answers.
        for attempt in range(5):
            self.stdout = open(self.tmp / "stdout.txt", "ab")
            self.stderr = open(self.tmp / "stderr.txt", "ab")
            self.proc = subprocess.Popen(self.command(), stdout=self.stdout, stderr=self.stderr, env=self.env,
                                         cwd=self.cwd)
            if not wait:
                return
            try:
                self.wait_ready()
                return
            except PortTaken:
                self.stdout.close()
                self.stderr.close()
                self.port = free_port()
                self.listen = f"{self.listen.rsplit(':', 1)[0]}:{self.port}"
                self.base = f"http://127.0.0.1:{self.port}"
            except BaseException:
                # No test will own this server, so nothing else would stop it.
                self.stop(sig=signal.SIGKILL)
                raise
        raise RuntimeError("no free port found for the server")

    # Generous: start-up takes well under a second, but a CI machine running
    # every test at once can be slow to schedule a new process.
    def wait_ready(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                if "Address already in use" in self.stderr_text():
                    raise PortTaken()
                raise RuntimeError(f"server exited with {self.proc.returncode}: {self.stderr_text()}")
            try:
                r = requests.get(self.base + "/healthz", timeout=2)
                if (r.status_code == 200 and '"service":"pelorix-server"' in r.text and self.proc.poll() is None
                        and self.answers_as_ours(r.json())):
                    return
            except (requests.RequestException, ValueError):
                pass
            time.sleep(0.05)
        raise RuntimeError("server did not start listening")

    def answers_as_ours(self, health):
        """Until ours fails to bind, another test's server may hold the port we
        picked and answer /healthz: only ours serves our web root."""
        cmd = self.command()
        if "--web-root" not in cmd:
            return True
        root = health.get("webRoot")
        ours = cmd[cmd.index("--web-root") + 1]
        return isinstance(root, str) and os.path.realpath(root) == os.path.realpath(ours)

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (getattr(self, "stdout", None), getattr(self, "stderr", None)):
            if f:
                f.close()
        return self.proc.returncode if self.proc else None

    def tolerate(self, report):
        """Sanitizer reports matching `report` (a compiled pattern spanning
        the whole report) do not fail the test that ran this server."""
        self.tolerated.append(report)

    def stderr_text(self):
        return (self.tmp / "stderr.txt").read_text(errors="replace") if (self.tmp / "stderr.txt").exists() else ""

    def log_text(self):
        logs = self.data_dir / "logs"
        return "".join(p.read_text(errors="replace") for p in sorted(logs.glob("pelorix.log.*")))

    def wait_log(self, text, count=1, timeout=10):
        """The log once it holds `text` `count` times: lines reach the file
        through a writer thread, a little after they were logged."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.log_text().count(text) >= count:
                return self.log_text()
            time.sleep(0.05)
        raise AssertionError(f"{text!r} not logged {count}x: {self.log_text()[-2000:]}")

    def ws_url(self, path):
        return f"ws://127.0.0.1:{self.port}{path}"

    def post(self, path, body, headers=None, **kw):
        h = {"Content-Type": "application/json"}
        h.update(headers or {})
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        return requests.post(self.base + path, data=data, headers=h, timeout=60, **kw)

    def rpc(self, cmd, args=None, **kw):
        """Runs one command; returns the envelope."""
        body = {"cmd": cmd}
        if args is not None:
            body["args"] = args
        r = self.post("/rpc", body, **kw)
        assert r.status_code == 200, r.text
        return r.json()

    def call(self, cmd, args=None):
        """Runs one command that must succeed; returns its data."""
        env = self.rpc(cmd, args)
        assert env["ok"], env
        return env["data"]

    def healthz(self):
        return requests.get(self.base + "/healthz", timeout=10).json()

    def events_socket(self, timeout=30):
        """A /ws/events socket, returned once the server counts it: the
        server subscribes a socket only after its handshake reply, and an
        event sent before then never reaches it."""
        before = self.healthz()["eventSubscribers"]
        ws = websocket.create_connection(self.ws_url("/ws/events"), timeout=timeout)
        deadline = time.time() + 10
        while self.healthz()["eventSubscribers"] <= before:
            assert time.time() < deadline, "the events socket was never subscribed"
            time.sleep(0.02)
        return ws


@pytest.fixture
def make_server(tmp_path_factory):
    servers = []

    def make(**kw):
        s = Server(tmp_path_factory.mktemp("srv"), **kw)
        servers.append(s)
        return s

    yield make
    reports = []
    for s in servers:
        s.stop()
        text = s.stderr_text()
        for tolerated in s.tolerated:
            text = tolerated.sub("", text)
        report = SANITIZER_REPORT.search(text)
        if report:
            reports.append(text[report.start():][:4000])
    # Sanitizer builds print races, leaks and undefined behaviour to stderr;
    # a server that did so fails the test that ran it.
    assert not reports, "\n\n".join(reports)


@pytest.fixture
def server(make_server):
    return make_server()


# AddressSanitizer holds up to 256 MiB of freed blocks back (to catch use
# after free), so a server's memory never falls back as it does in a plain
# build; a server whose memory use is under test releases them at once.
ASAN_NO_QUARANTINE = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))}


@pytest.fixture
def lean_server(make_server):
    return make_server(env=ASAN_NO_QUARANTINE)


def under_asan(pid):
    """Whether the process runs with AddressSanitizer's allocator."""
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


@pytest.fixture
def provider():
    """Our fake chat-completions provider (tests/fakes/chat_provider.py)."""
    from fake_provider import FakeProvider
    p = FakeProvider()
    yield p
    p.stop()


@pytest.fixture
def sshd():
    """A root sshd on a free loopback port (peers.run_sshd); (port, dir)."""
    if os.geteuid() != 0 or not os.path.exists(SSHD):
        pytest.skip("needs root and openssh-server")
    with run_sshd() as peer:
        yield peer


@pytest.fixture
def endpoint():
    """Our fake WS-Management endpoint (peers.Endpoint)."""
    ep = Endpoint()
    yield ep
    ep.stop()
    shutil.rmtree(ep.dir, ignore_errors=True)
