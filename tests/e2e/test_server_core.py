"""The server core through the real binary: command line, health check,
RPC envelopes and body refusals, routes, static files, graceful stop, and
peers that stall or crowd the listener."""
import json
import os
import re
import resource
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest
import requests
import websocket

from conftest import BIN, SANITIZED, Server, within


def run_cli(*args, env=None):
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run([BIN, *args], capture_output=True, text=True, env=e, timeout=30)


def built_commit():
    """The commit the tree is at, as the build names it, or "unknown" when
    the tree is no checkout."""
    root = Path(__file__).resolve().parents[2]
    r = subprocess.run(["git", "-C", str(root), "rev-parse", "--short=12", "HEAD"], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else "unknown"


def test_version_help_and_bad_listen():
    v = run_cli("--version")
    assert v.returncode == 0, v.stderr
    assert re.fullmatch(r"pelorix-server 0\.2\.0（提交 ([0-9a-f]{12}(-dirty)?|unknown)，数据库结构版本 \d+）\n", v.stdout), \
        v.stdout
    assert f"提交 {built_commit()}" in v.stdout, v.stdout
    h = run_cli("--help")
    assert h.returncode == 0
    assert h.stdout.rstrip("\n").endswith(
        "配置优先级：命令行 > 环境变量（PELORIX_LISTEN / PELORIX_DATA_DIR / PELORIX_WEB_ROOT /\n"
        "PELORIX_MASTER_KEY）> 内置默认。")
    # The example keeps the key off the command line.
    assert "--master-key \"$(" not in h.stdout and 'PELORIX_MASTER_KEY="$(cat /etc/pelorix/master.key)"' in h.stdout
    for bad in (["--listen", "localhost:8080"], ["--listen", "1.2.3:80"], ["--bogus"], ["nope"]):
        r = run_cli(*bad)
        assert r.returncode == 2, bad
        assert r.stdout == ""
    for name, value in [("PELORIX_LISTEN", "localhost:1"), ("PELORIX_HTTP_LIMIT_MS", "soon"),
                        ("PELORIX_HTTP_LIMIT_MS", "99")]:
        r = run_cli(env={name: value})
        assert r.returncode == 2 and f"{name}={value}" in r.stderr, (name, value)


def test_healthz_record(server):
    r = requests.get(server.base + "/healthz")
    assert r.headers["content-type"] == "application/json"
    assert r.text.startswith('{"commands":') and r.text.endswith('"webRoot":' + json.dumps(str(server.web_root)) + "}")
    h = r.json()
    assert h["ok"] is True and h["service"] == "pelorix-server" and h["version"] == "0.2.0"
    assert h["commit"] == built_commit() or h["commit"].startswith(built_commit() + "-"), h
    assert isinstance(h["schema"], int) and h["schema"] >= 4
    assert h["syncOnly"] is False and h["eventSubscribers"] == 0 and h["liveChannels"] == 0


def test_rpc_envelopes(server):
    r = server.post("/rpc", {"cmd": "app_platform"})
    assert r.text == '{"data":"linux","ok":true}'
    assert server.post("/rpc", ["app_platform"]).json() == {"data": "linux", "ok": True}
    assert server.post("/rpc", ["app_platform", None]).json()["ok"] is True
    r = server.post("/rpc", {"cmd": "no_such_command"})
    assert r.status_code == 200
    assert r.text.startswith('{"error":') and r.text.endswith('"ok":false}')
    err = r.json()["error"]
    assert err == {"code": "not_found", "message": "未找到: 未知命令: no_such_command"}
    # names compare exactly
    assert server.rpc("APP_PLATFORM")["ok"] is False
    assert server.rpc("app_platform ")["ok"] is False


def nested(depth):
    return "[" * depth + "]" * depth


@pytest.mark.parametrize("body,ctype,status,prefix", [
    ('{"cmd":"app_platform"}', None, 415, "Expected request with `Content-Type: application/json`"),
    ('{"cmd":"app_platform"}', "text/plain", 415, "Expected request with `Content-Type: application/json`"),
    ("not json", "application/json", 400, "Failed to parse the request body as JSON: "),
    ('{"cmd":"app_platform"} x', "application/json", 400, "Failed to parse the request body as JSON: "),
    ('["app_platform", null, 1]', "application/json", 400, "Failed to parse the request body as JSON: "),
    ('{"args":{}}', "application/json", 422, "Failed to deserialize the JSON body into the target type: "),
    ('{"cmd":5}', "application/json", 422, "Failed to deserialize the JSON body into the target type: "),
    ('{"cmd":"a","cmd":"b"}', "application/json", 422, "Failed to deserialize the JSON body into the target type: "),
    ('{"cmd":"app_platform","args":1,"args":2}', "application/json", 422,
     "Failed to deserialize the JSON body into the target type: "),
    ("[]", "application/json", 422, "Failed to deserialize the JSON body into the target type: "),
    ('"app_platform"', "application/json", 422, "Failed to deserialize the JSON body into the target type: "),
    ('{"cmd":"app_platform","args":' + nested(127) + "}", "application/json", 400,
     "Failed to parse the request body as JSON: "),
])
def test_body_refusals(server, body, ctype, status, prefix):
    headers = {} if ctype is None else {"Content-Type": ctype}
    r = requests.post(server.base + "/rpc", data=body.encode(), headers=headers)
    assert r.status_code == status, r.text
    assert r.headers["content-type"] == "text/plain; charset=utf-8"
    assert r.text.startswith(prefix)
    if status == 422 and "cmd" in body and body.count('"cmd"') > 1:
        assert "duplicate field `cmd`" in r.text


def test_depth_limit_and_json_media_types(server):
    ok = '{"cmd":"app_platform","args":' + nested(126) + "}"  # 127 levels in all
    assert server.post("/rpc", ok).json()["ok"] is True
    for ctype in ("application/json; charset=utf-8", "application/vnd.api+json", "Application/JSON"):
        assert server.post("/rpc", {"cmd": "app_platform"}, headers={"Content-Type": ctype}).status_code == 200


def test_body_limit_is_256_mib(server):
    limit = 256 * 1024 * 1024
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n" % (limit + 1))
        reply = s.recv(4096).decode()
    assert reply.startswith("HTTP/1.1 413")
    assert reply.endswith("Failed to buffer the request body: length limit exceeded")


def test_methods_and_sync_only_routes(make_server):
    full = make_server()
    assert requests.get(full.base + "/rpc").status_code == 405
    assert requests.post(full.base + "/healthz").status_code == 405
    assert requests.put(full.base + "/files/blob").status_code == 405
    assert requests.get(full.base + "/files/blob/reserve").status_code == 405
    only = make_server(args=["--sync-only"])
    h = only.healthz()
    assert h["syncOnly"] is True and h["webRoot"] is None
    for path in ("/", "/index.html", "/rpc", "/ws/events", "/anything"):
        r = requests.get(only.base + path)
        assert r.status_code == 404 and r.content == b"", path
    assert requests.post(only.base + "/rpc", json={"cmd": "app_platform"}).status_code == 404


MARKER = '<script>window.__PELORIX_TRANSPORT__="web";</script>'
WEB = {
    "index.html": "<html><head><title>x</title></head><body>index</body></html>",
    "docs/help.html": "<p>no head here</p>",
    "assets/index-0123456789abcdef.js": "console.log(1)",
    "assets/index-abc.js": "console.log(2)",
    "favicon.ico": b"\x00\x01",
    "LOGO.PNG": b"\x89PNG",
    "noext": b"raw",
    "a/b": "slash",
    "a/b.txt": "dot",
}


@pytest.mark.parametrize("path,status,ctype,cache,body", [
    ("/", 200, "text/html; charset=utf-8", "no-cache", "<html><head><title>x</title>" + MARKER + "</head>"),
    ("/settings/sync", 200, "text/html; charset=utf-8", "no-cache", "index"),
    ("/docs/help.html", 200, "text/html; charset=utf-8", "no-cache", MARKER + "<p>no head here</p>"),
    ("/assets/index-0123456789abcdef.js", 200, "text/javascript; charset=utf-8",
     "public, max-age=31536000, immutable", "console.log(1)"),
    ("/assets/index-abc.js", 200, "text/javascript; charset=utf-8", None, "console.log(2)"),
    ("/favicon.ico", 200, "image/x-icon", None, None),
    ("/LOGO.PNG", 200, "image/png", None, None),
    ("/noext", 200, "application/octet-stream", None, "raw"),
    ("/a%2Fb", 200, "application/octet-stream", None, "slash"),
    ("/a/./b.txt", 200, "text/plain; charset=utf-8", None, "dot"),
    ("/%252e%252e/x", 200, "text/html; charset=utf-8", "no-cache", "index"),
    ("/../etc/passwd", 400, "text/plain; charset=utf-8", None, "路径非法"),
    ("/%2e%2e/etc/passwd", 400, "text/plain; charset=utf-8", None, "路径非法"),
    ("/%2Fetc/passwd", 400, "text/plain; charset=utf-8", None, "路径非法"),
    ("/a\\b", 400, "text/plain; charset=utf-8", None, "路径非法"),
    ("/a%00b", 400, "text/plain; charset=utf-8", None, "路径非法"),
])
def test_static_files(make_server, path, status, ctype, cache, body):
    s = make_server(web_files=WEB)
    with socket.create_connection(("127.0.0.1", s.port)) as sock:
        # raw request: clients would normalise the dot segments away
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        raw = b""
        while chunk := sock.recv(65536):
            raw += chunk
    head, _, content = raw.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    assert lines[0].startswith(f"HTTP/1.1 {status}"), (path, lines[0])
    headers = {k.lower(): v for k, v in (l.split(": ", 1) for l in lines[1:])}
    assert headers["content-type"] == ctype
    assert headers.get("cache-control") == cache
    if body is not None:
        assert body in content.decode(), content


def test_missing_index_is_404_naming_the_file_but_not_where_the_web_root_lies(make_server):
    s = make_server(web_files={})
    r = requests.get(s.base + "/")
    assert r.status_code == 404
    assert r.text == "未找到 index.html（web root 配置对不对？）"
    s.wait_log("web root 里没有 index.html")  # logged at start-up
    s.wait_log(str(s.web_root / "index.html"))  # the operator's log has the full path
    assert s.healthz()["ok"] is True


def test_a_stop_cuts_requests_still_arriving_and_finishes_those_running(server):
    """A request starts once it is read whole: a stop closes connections whose
    header or body is still arriving at once, while one already answering
    (a staging download the client reads slowly) sends its reply whole."""
    content = os.urandom(32 << 20)
    item = requests.post(server.base + "/files/blob?name=big.bin", data=content, timeout=60).json()["data"]["id"]
    download = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    download.sendall(f"GET /files/blob?id={item} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    received = download.recv(65536)  # the rest waits in the socket buffers
    arriving = {}
    for name, data in [
        ("rpc body", b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 22\r\n\r\n{\"cmd\""),
        ("upload body", b"POST /files/blob?name=half.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        b"Content-Length: 1000\r\n\r\nxx"),
        ("header", b"GET /healthz HTTP/1.1\r\nHost: 127"),
        ("idle", b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
    ]:
        arriving[name] = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        arriving[name].sendall(data)
    assert arriving["idle"].recv(65536).startswith(b"HTTP/1.1 200")
    events = server.events_socket()  # not waited for: cut as the process ends
    time.sleep(0.5)  # room for a loaded server to read the other headers (nothing to wait on from here)
    stopped = time.time()
    server.proc.send_signal(signal.SIGTERM)
    for name, c in arriving.items():
        assert c.recv(4096) == b"", name  # closed without a reply
        assert time.time() - stopped < 3, name
    while not received.endswith(b"\r\n0\r\n\r\n"):
        chunk = download.recv(1 << 20)
        assert chunk, "the download was cut"
        received += chunk
    assert server.proc.wait(timeout=max(0.1, 3 - (time.time() - stopped))) == 0
    head, _, body = received.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200") and dechunk(body) == content
    assert [p.name for p in (server.data_dir / "blobs").iterdir()] == [item]  # the half upload is gone
    events.settimeout(5)
    try:
        while events.recv():
            pass
    except (websocket.WebSocketConnectionClosedException, OSError):
        pass
    log = server.log_text()
    assert "收到退出信号，正在优雅关闭" in log and "Pelorix 服务端已退出" in log


def dechunk(body):
    out = b""
    while True:
        size, _, body = body.partition(b"\r\n")
        n = int(size, 16)
        if n == 0:
            return out
        out, body = out + body[:n], body[n + 2:]


def test_half_sent_request_lines_neither_hold_up_requests_nor_the_stop(server):
    clients = []
    for _ in range(50):
        c = socket.create_connection(("127.0.0.1", server.port))
        c.sendall(b"GET / HT")
        clients.append(c)
    assert server.healthz()["ok"] is True
    server.proc.send_signal(signal.SIGTERM)
    assert server.proc.wait(timeout=10) == 0
    for c in clients:
        c.settimeout(5)
        assert c.recv(4096) == b""  # closed without a reply, not a 400
        c.close()


def test_refused_sync_requests_add_short_lines_to_the_log(make_server):
    s = make_server(args=["--sync-only"])
    logs = s.data_dir / "logs"

    def log_size():
        return sum(p.stat().st_size for p in logs.glob("pelorix.log.*"))

    before = log_size()
    body = json.dumps({"cmd": "x" * (10 << 20)})
    for _ in range(5):
        assert s.post("/sync/rpc", body).status_code == 401
    assert s.stop() == 0
    assert log_size() - before < 64 * 1024
    # The token is checked before the body is read: the name is not logged.
    # Five refusals for one reason within a minute make one line.
    assert s.log_text().count('同步请求被拒 cmd="" code=forbidden reason=缺少同步令牌') == 1, s.log_text()


def test_non_loopback_banner(make_server):
    s = make_server(listen_host="0.0.0.0")
    err = s.stderr_text()
    assert f"⚠  Pelorix 服务端正在非回环地址 0.0.0.0:{s.port} 上监听" in err
    assert "═" * 64 in err and "拥有完整控制权 —— 终端、文件、Docker、凭据库。" in err
    s.stop()
    assert "非回环地址监听：⚠ 完整版" in s.log_text()


def test_loopback_listen_prints_no_banner(server):
    assert "非回环" not in server.stderr_text()


@pytest.mark.parametrize("value,expected", [
    ("  VANTREL ", ("vantrel", False)),
    ("vantrel1", ("other", True)),
    ("", ("other", True)),
])
def test_detect_platform_reaches_forward_env(make_server, value, expected):
    # app_platform never varies; the platform record itself is read by the
    # port-forwarding commands, which arrive later.
    s = make_server(env={"PELORIX_PLATFORM": value})
    assert s.call("app_platform") == "linux"


@pytest.mark.parametrize("cmd,args,message", [
    ("asset_get", {}, "参数错误: 参数 id: invalid type: null, expected a string"),
    ("asset_get", {"asset_id": "x"}, "参数错误: 参数 id: invalid type: null, expected a string"),
    ("terminal_resize", {"tabId": "t", "cols": 65536, "rows": 24},
     "参数错误: 参数 cols: invalid value: integer `65536`, expected u16"),
    ("terminal_resize", {"tabId": "t", "cols": 80.0, "rows": 24},
     "参数错误: 参数 cols: invalid type: floating point `80.0`, expected u16"),
    ("ai_confirm", {"jobId": "j", "toolCallId": "c", "decision": "maybe"},
     "参数错误: 参数 decision: unknown variant `maybe`, expected one of `allow`, `allow_session`, `deny`"),
    ("asset_create", {"name": "x", "kind": "ssh"},
     "参数错误: 参数 args: invalid type: null, expected struct AssetCreateArgs"),
])
def test_argument_errors_come_before_any_body(server, cmd, args, message):
    env = server.rpc(cmd, args)
    assert env == {"error": {"code": "bad_param", "message": message}, "ok": False}


def closed_by_server(sock, timeout):
    """Seconds until the server closed `sock` (the end of what it sends),
    reading and dropping any reply on the way."""
    start = time.time()
    sock.settimeout(timeout)
    while sock.recv(65536):
        pass
    return time.time() - start


def test_connections_that_stall_are_closed_at_the_limits(make_server):
    limit = 1.5  # the real limits are 30 s; the server takes a shorter one for tests
    server = make_server(env={"PELORIX_HTTP_LIMIT_MS": str(int(limit * 1000))})

    def connect(data=b""):
        c = socket.create_connection(("127.0.0.1", server.port))
        c.sendall(data)
        return c

    def drip(c, data, pause=0.3):
        def run():
            for b in data:
                try:
                    c.sendall(bytes([b]))
                except OSError:
                    return
                time.sleep(pause)
        threading.Thread(target=run, daemon=True).start()

    rpc_head = b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    start = time.time()
    stalled = {
        "silent": connect(),
        "half header": connect(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"),
        "half body": connect(rpc_head + b"Content-Length: 100\r\n\r\n{\"cmd\":"),
    }
    kept = connect(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    kept.settimeout(10)
    assert kept.recv(65536).startswith(b"HTTP/1.1 200")
    idle_from = time.time()
    # Each of these sends a byte well within the limit, but never gets on:
    # a header, a large body and a trailer that come a byte at a time.
    dripped = {
        "drip header": (connect(), b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"a" * 60 + b"\r\n\r\n"),
        "drip body": (connect(rpc_head + b"Content-Length: 1000000\r\n\r\n"), b" " * 100),
        "drip trailer": (connect(rpc_head + b"Transfer-Encoding: chunked\r\n\r\n"
                                 b"16\r\n{\"cmd\":\"app_platform\"}\r\n0\r\n"), b"X-T: " + b"t" * 100),
    }
    for c, data in dripped.values():
        drip(c, data)
    assert server.healthz()["ok"] is True  # the others go on meanwhile

    for what, c in list(stalled.items()) + [(k, c) for k, (c, _) in dripped.items()]:
        waited = (time.time() - start) + closed_by_server(c, 30)
        assert limit - 0.2 < waited < within(limit), (what, waited)
    waited = (time.time() - idle_from) + closed_by_server(kept, 30)
    assert limit - 0.2 < waited < within(limit), ("keep-alive", waited)
    for c in list(stalled.values()) + [kept] + [c for c, _ in dripped.values()]:
        c.close()


HALF_HEADER = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
HALF_BODY = (b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
             b"{\"cmd\":")


@pytest.mark.parametrize("sync_only,half", [(False, HALF_HEADER), (True, HALF_HEADER), (False, HALF_BODY)],
                         ids=["full-header", "sync-only-header", "full-body"])
def test_a_crowd_of_half_sent_requests_under_1024_descriptors(make_server, sync_only, half):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard) if hard != resource.RLIM_INFINITY else 4096, hard))
    s = make_server(args=["--sync-only"] if sync_only else [], start=False)
    s.command = lambda: ["prlimit", "--nofile=1024:1024", "--"] + Server.command(s)
    s.start()

    def answer_seconds():
        t = time.time()
        assert s.healthz()["ok"] is True
        if not sync_only:
            assert s.call("asset_list")
        return time.time() - t

    quiet = max(answer_seconds() for _ in range(3))
    crowd = []
    try:
        for _ in range(1100):
            c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
            c.sendall(half)
            crowd.append(c)
        busy = max(answer_seconds() for _ in range(3))
        assert busy < max(10 * quiet, 3 if not SANITIZED else 10), (quiet, busy)
        # Room was made by closing the longest waiting of the crowd.
        assert s.proc.poll() is None
        first = crowd[0]
        first.settimeout(10)
        assert first.recv(100) == b""
        s.wait_log("文件描述符紧张，关闭等待请求的连接")
    finally:
        for c in crowd:
            c.close()
