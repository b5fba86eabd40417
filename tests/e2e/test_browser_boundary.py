"""The browser boundary against the real binary: which pages may open a
socket or write (the request's Origin), and which names a request that
came in through loopback may carry (its Host, against DNS rebinding).
Requests are written by hand, so no client library adds or fixes a header.
"""
import http.server
import json
import os
import socket
import subprocess
import threading
import time

import pytest
import requests
import websocket

ALLOWED_ORIGIN = "https://ui.example"
ALLOWED_HOST = "pelorix.lan"
UNKNOWN_ID = "01J0PELORIXNOSUCHBLOB00001"


@pytest.fixture
def guarded(make_server):
    return make_server(env={"PELORIX_ALLOWED_ORIGINS": f"http://elsewhere.example, {ALLOWED_ORIGIN}/",
                            "PELORIX_ALLOWED_HOSTS": ALLOWED_HOST})


def status_of(port, method, path, headers, body=b""):
    """The status of one raw request to 127.0.0.1:`port`."""
    lines = [f"{method} {path} HTTP/1.1"] + [f"{k}: {v}" for k, v in headers.items()]
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        reply = b""
        while b"\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    return int(reply.split(b" ", 2)[1])


UPGRADE = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
           "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
RPC = json.dumps({"cmd": "app_platform"}).encode()

# (name, method, path, extra headers, body, status when let through)
REQUESTS = [
    ("events socket", "GET", "/ws/events", UPGRADE, b"", 101),
    ("channel socket", "GET", "/ws/channel/boundary-1", UPGRADE, b"", 101),
    ("rpc", "POST", "/rpc", {"Content-Type": "application/json"}, RPC, 200),
    ("upload", "POST", "/files/blob?name=a.txt", {"Content-Type": "text/plain"}, b"hello", 200),
    ("reserve", "POST", "/files/blob/reserve?name=b.txt", {}, b"", 200),
    ("delete", "DELETE", f"/files/blob?id={UNKNOWN_ID}", {}, b"", 404),
]
# Requests that do not act: a foreign Origin does not matter to them.
READS = [
    ("health", "GET", "/healthz", {}, b"", 200),
    ("page", "GET", "/", {}, b"", 200),
    ("download", "GET", f"/files/blob?id={UNKNOWN_ID}", {}, b"", 404),
    ("sync without its token", "POST", "/sync/rpc", {"Content-Type": "application/json"}, RPC, 401),
]


def origin_cases(port):
    own = f"127.0.0.1:{port}"
    gateway = {"X-Forwarded-Host": "app.example", "X-Forwarded-Proto": "https"}
    # (case, Host, extra headers, lets acting requests through)
    return [
        ("no Origin", own, {}, True),
        ("same origin", own, {"Origin": f"http://{own}"}, True),
        ("foreign page", own, {"Origin": f"http://127.0.0.1:{port + 1}"}, False),
        ("foreign site", own, {"Origin": "https://evil.example"}, False),
        ("opaque origin", own, {"Origin": "null"}, False),
        ("page behind a gateway", own, {"Origin": "https://app.example", **gateway}, True),
        ("foreign page behind a gateway", own, {"Origin": "https://evil.example", **gateway}, False),
        ("gateway's own page without its scheme", own,
         {"Origin": "https://app.example", "X-Forwarded-Host": "app.example"}, False),
        ("listed origin", own, {"Origin": ALLOWED_ORIGIN}, True),
        ("listed host, same origin", f"{ALLOWED_HOST}:{port}", {"Origin": f"http://{ALLOWED_HOST}:{port}"}, True),
    ]


def host_cases(port):
    # (case, Host, extra headers, answered)
    return [
        ("loopback address", f"127.0.0.1:{port}", {}, True),
        ("loopback /8", f"127.0.0.2:{port}", {}, True),
        ("localhost", f"localhost:{port}", {}, True),
        ("IPv6 loopback", f"[::1]:{port}", {}, True),
        ("listed host", f"{ALLOWED_HOST}:{port}", {}, True),
        ("rebound name", f"evil.example:{port}", {}, False),
        ("rebound name, its own origin", f"evil.example:{port}", {"Origin": f"http://evil.example:{port}"}, False),
        ("rebound name, forwarded as localhost", f"evil.example:{port}", {"X-Forwarded-Host": f"localhost:{port}"},
         False),
    ]


def test_acting_requests_need_an_own_or_listed_origin_and_every_request_a_loopback_or_listed_host(guarded):
    port = guarded.port
    table = []
    for case, host, headers, passes in origin_cases(port):
        for name, method, path, extra, body, ok in REQUESTS:
            table.append((f"{case} / {name}", method, path, {"Host": host, **extra, **headers}, body,
                          ok if passes else 403))
        for name, method, path, extra, body, ok in READS:
            table.append((f"{case} / {name}", method, path, {"Host": host, **extra, **headers}, body, ok))
    for case, host, headers, answered in host_cases(port):
        for name, method, path, extra, body, ok in REQUESTS + READS:
            table.append((f"{case} / {name}", method, path, {"Host": host, **extra, **headers}, body,
                          ok if answered else 403))
    got = [(case, status_of(port, method, path, headers, body)) for case, method, path, headers, body, _ in table]
    assert got == [(case, want) for case, _, _, _, _, want in table]


CHROMIUM = "/usr/bin/chromium"


class Browser:
    """Headless Chromium, driven over its DevTools protocol."""

    def __init__(self, tmp):
        profile = tmp / "chromium"
        self.log = open(tmp / "chromium.log", "ab")
        # Root needs --no-sandbox. Everything that would leave the machine
        # goes to a dead loopback proxy (loopback itself is never proxied).
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-port=0",
             f"--user-data-dir={profile}", "--no-first-run", "--no-default-browser-check", "--disable-sync",
             "--disable-background-networking", "--disable-component-update", "--disable-default-apps",
             "--proxy-server=http://127.0.0.1:9", "about:blank"],
            stdout=self.log, stderr=self.log)
        active = profile / "DevToolsActivePort"
        deadline = time.time() + 60
        while not (active.exists() and active.read_text().strip()):
            assert self.proc.poll() is None and time.time() < deadline, (tmp / "chromium.log").read_text()
            time.sleep(0.05)
        port = int(active.read_text().split()[0])
        page = next(t for t in requests.get(f"http://127.0.0.1:{port}/json", timeout=30).json() if t["type"] == "page")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=60, suppress_origin=True)
        self.next_id = 0
        self.events = []
        self.send("Page.enable")

    def send(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                assert "error" not in message, message
                return message["result"]
            self.events.append(message)

    def open(self, url):
        self.events.clear()
        self.send("Page.navigate", url=url)
        while not any(e.get("method") == "Page.loadEventFired" for e in self.events):
            self.events.append(json.loads(self.ws.recv()))

    def run(self, script):
        """The value of the promise `script` evaluates to in the open page."""
        result = self.send("Runtime.evaluate", expression=script, awaitPromise=True, returnByValue=True)
        assert "exceptionDetails" not in result, result
        return result["result"]["value"]

    def close(self):
        self.ws.close()
        self.proc.terminate()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


# What a page tries on the server at `base`: a socket, and a staging upload
# that needs no permission from the server (a "simple" cross-site POST).
PROBE = """(async (base) => {
  const socket = await new Promise((done) => {
    const ws = new WebSocket(base.replace("http", "ws") + "/ws/events");
    ws.onopen = () => { ws.close(); done("open"); };
    ws.onerror = () => done("refused");
  });
  let upload;
  try {
    const r = await fetch(base + "/files/blob?persist=true&name=probe.txt",
                          {method: "POST", mode: "no-cors", body: "from a page"});
    upload = r.type === "opaque" ? "sent" : String(r.status);
  } catch (e) {
    upload = "failed";
  }
  return {socket, upload};
})(%s)"""


class ForeignSite:
    """A page of another origin: a plain HTTP server on another loopback port."""

    def __init__(self):
        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<html><head><title>elsewhere</title></head><body>elsewhere</body></html>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def staged_files(server):
    return sorted(p.name for d in ("files", "blobs") for p in (server.data_dir / d).rglob("*") if p.is_file())


def test_in_a_real_browser_only_the_servers_own_page_opens_sockets_and_writes(server, tmp_path):
    if not os.path.exists(CHROMIUM):
        pytest.skip("needs chromium (installed by scripts/setup for the tests)")
    foreign = ForeignSite()
    browser = Browser(tmp_path)
    try:
        probe = PROBE % json.dumps(server.base)
        browser.open(foreign.url)
        assert browser.run("Promise.resolve(location.origin)") != server.base
        assert browser.run(probe) == {"socket": "refused", "upload": "sent"}
        assert staged_files(server) == []

        browser.open(server.base + "/")
        assert browser.run(probe) == {"socket": "open", "upload": "200"}
        assert staged_files(server) == ["probe.txt"]
    finally:
        browser.close()
        foreign.stop()
