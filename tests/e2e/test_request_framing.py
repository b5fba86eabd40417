"""How the front door frames requests, written by hand on raw sockets so no
client library adds or fixes a byte: shapes that a proxy in front could
read as another request are refused and the connection closed, trailers
are bounded like headers, every reply honours the request's keep-alive
wish, and a sync request is judged by its token before its body is read."""
import json
import socket
import sqlite3
import threading
import time

import pytest
import requests

RPC_BODY = b'{"cmd":"app_platform"}'
HOST = b"Host: 127.0.0.1\r\n"
JSON = b"Content-Type: application/json\r\n"
# Bytes that would be a second request if the first were framed short.
SMUGGLED = b"GET /healthz HTTP/1.1\r\n" + HOST + b"\r\n"


def chunked(body, trailer=b""):
    return b"%x\r\n" % len(body) + body + b"\r\n0\r\n" + trailer + b"\r\n"


def until_closed(port, data, timeout=10):
    """Everything the server sends for `data`, up to its close (a test fails
    if it keeps the connection open past `timeout`)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return reply


def replies(raw):
    """The status codes of the replies in `raw`, in order."""
    return [int(line.split(b" ")[1]) for line in raw.split(b"\r\n") if line.startswith(b"HTTP/1.")]


# (case, request bytes, status): each gets one reply and the connection closes.
REFUSED = [
    ("folded header line", b"GET /healthz HTTP/1.1\r\n" + HOST + b"X-A: a\r\n b\r\n\r\n", 400),
    ("folded Content-Length", b"POST /rpc HTTP/1.1\r\n" + HOST + JSON + b"Content-Length:\r\n %d\r\n\r\n"
     % len(RPC_BODY) + RPC_BODY, 400),
    ("bare LF line ends", b"GET /healthz HTTP/1.1\nHost: 127.0.0.1\n\n", 400),
    ("two Host headers", b"GET /healthz HTTP/1.1\r\n" + HOST + b"Host: evil.example\r\n\r\n", 400),
    # The boundary checks one Origin; a proxy in front may pass on the other.
    ("two Origin headers", b"POST /rpc HTTP/1.1\r\n" + HOST + JSON + b"Origin: http://127.0.0.1\r\n"
     b"Origin: http://evil.example\r\nContent-Length: %d\r\n\r\n" % len(RPC_BODY) + RPC_BODY, 400),
    ("gzip then chunked", b"POST /rpc HTTP/1.1\r\n" + HOST + JSON + b"Transfer-Encoding: gzip, chunked\r\n\r\n"
     + chunked(RPC_BODY) + SMUGGLED, 501),
    ("chunked then gzip", b"POST /rpc HTTP/1.1\r\n" + HOST + JSON + b"Transfer-Encoding: chunked, gzip\r\n\r\n"
     + SMUGGLED, 501),
    ("two coding lines", b"POST /rpc HTTP/1.1\r\n" + HOST + JSON + b"Transfer-Encoding: gzip\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n" + chunked(RPC_BODY) + SMUGGLED, 501),
    ("absolute-form POST", b"POST http://127.0.0.1/rpc HTTP/1.1\r\n" + HOST + JSON + b"Content-Length: %d\r\n\r\n"
     % len(RPC_BODY) + RPC_BODY, 400),
    ("absolute-form GET", b"GET http://127.0.0.1/ HTTP/1.1\r\n" + HOST + b"\r\n", 400),
    ("OPTIONS *", b"OPTIONS * HTTP/1.1\r\n" + HOST + b"\r\n", 405),
    ("CONNECT", b"CONNECT 127.0.0.1:22 HTTP/1.1\r\n" + HOST + b"\r\n", 405),
    ("trailer over 64 KiB", b"POST /rpc HTTP/1.1\r\n" + HOST + JSON + b"Transfer-Encoding: chunked\r\n\r\n"
     + chunked(RPC_BODY, b"X-T: " + b"t" * (70 << 10) + b"\r\n") + SMUGGLED, 400),
    ("trailer fields over 64 KiB", b"POST /rpc HTTP/1.1\r\n" + HOST + JSON + b"Transfer-Encoding: chunked\r\n\r\n"
     + chunked(RPC_BODY, b"".join(b"X-T%d: %s\r\n" % (i, b"t" * 100) for i in range(700))) + SMUGGLED, 400),
    ("header over 64 KiB", b"GET /healthz HTTP/1.1\r\n" + HOST + b"X-H: " + b"h" * (70 << 10) + b"\r\n\r\n", 400),
]


@pytest.mark.parametrize("case,data,status", REFUSED, ids=[c[0] for c in REFUSED])
def test_ambiguous_shapes_are_refused_and_the_connection_closed(server, case, data, status):
    raw = until_closed(server.port, data)
    assert replies(raw) == [status], raw[:300]
    assert b"Connection: close" in raw
    assert server.healthz()["ok"] is True


def test_a_chunked_body_with_a_short_trailer_is_served(server):
    raw = until_closed(server.port, b"POST /rpc HTTP/1.1\r\n" + HOST + JSON + b"Transfer-Encoding: chunked\r\n"
                       b"Connection: close\r\n\r\n" + chunked(RPC_BODY, b"X-T: 1\r\n"))
    assert replies(raw) == [200] and raw.endswith(b'{"data":"linux","ok":true}')


def test_clients_with_huge_trailers_do_not_starve_the_health_check(make_server):
    s = make_server(start=False)
    s.command = lambda: ["prlimit", "--nofile=200:200", "--"] + type(s).command(s)
    s.start()
    head = b"POST /rpc HTTP/1.1\r\n" + HOST + JSON + b"Transfer-Encoding: chunked\r\n\r\n"
    crowd = []
    try:
        for _ in range(250):
            c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
            try:
                c.sendall(head + chunked(RPC_BODY, b"X-T: " + b"t" * (70 << 10) + b"\r\n"))
            except OSError:
                pass  # refused and closed already
            crowd.append(c)
        started = time.time()
        assert requests.get(s.base + "/healthz", timeout=10).json()["ok"] is True
        assert time.time() - started < 5
    finally:
        for c in crowd:
            c.close()


def staged_id(server):
    r = requests.post(server.base + "/files/blob?name=f.txt", data=b"staged", timeout=10)
    return r.json()["data"]["id"]


@pytest.mark.parametrize("version,connection", [("1.1", "Connection: close\r\n"), ("1.0", "")],
                         ids=["close", "http-1.0"])
def test_every_reply_honours_a_close_wish(server, version, connection):
    item = staged_id(server)
    unknown = "01J0PELORIXNOSUCHBLOB00001"
    cases = [
        ("health", "GET", "/healthz", b""),
        ("rpc", "POST", "/rpc", RPC_BODY),
        ("upload", "POST", "/files/blob?name=u.txt", b"hello"),
        ("empty upload", "POST", "/files/blob?name=e.txt", b""),
        ("reserve", "POST", "/files/blob/reserve?name=r.txt", b""),
        ("download", "GET", f"/files/blob?id={item}", b""),
        ("missing download", "GET", f"/files/blob?id={unknown}", b""),
        ("delete", "DELETE", f"/files/blob?id={unknown}", b""),
        ("bad id", "GET", "/files/blob?id=x", b""),
        ("unknown method", "PUT", "/files/blob", b""),
    ]
    for name, method, path, body in cases:
        head = f"{method} {path} HTTP/{version}\r\nHost: 127.0.0.1\r\n{connection}".encode()
        if method == "POST":
            head += JSON + b"Content-Length: %d\r\n" % len(body)
        raw = until_closed(server.port, head + b"\r\n" + body + SMUGGLED)
        assert len(replies(raw)) == 1, (name, raw[:300])
        assert raw.startswith(f"HTTP/{version} ".encode()), (name, raw[:100])


def sync_token(server):
    db = sqlite3.connect(server.data_dir / "data.db")
    try:
        return db.execute("select value from setting where key='sync.token'").fetchone()[0]
    finally:
        db.close()


def test_a_sync_request_without_its_token_is_refused_before_its_body(make_server):
    s = make_server(args=["--sync-only"])
    # The whole body would be 256 MiB; none of it is sent.
    head = (b"POST /sync/rpc HTTP/1.1\r\n" + HOST + JSON + b"Content-Length: %d\r\n" % (256 << 20))
    for token, message in [(b"", "缺少同步令牌"), (b"x-pelorix-sync-token: wrong\r\n", "同步令牌不正确")]:
        started = time.time()
        raw = until_closed(s.port, head + token + b"\r\n")
        assert time.time() - started < 5
        assert replies(raw) == [401]
        assert json.loads(raw.partition(b"\r\n\r\n")[2])["error"]["message"] == "操作被拒绝: " + message
    log = s.wait_log("同步请求被拒", count=2)
    assert log.count('同步请求被拒 cmd="" code=forbidden') == 2

    # One who drips a huge body without the token holds no room in the body
    # budget: a token holder's large request goes straight through.
    dripper = socket.create_connection(("127.0.0.1", s.port), timeout=10)
    dripper.sendall(head + b"\r\n" + b"{")
    stop = threading.Event()
    threading.Thread(target=lambda: [dripper.send(b" ") for _ in iter(lambda: stop.wait(0.5), True)],
                     daemon=True).start()
    try:
        body = json.dumps({"cmd": "sync_digest", "args": {"pad": "p" * (2 << 20)}})
        started = time.time()
        r = s.post("/sync/rpc", body, headers={"x-pelorix-sync-token": sync_token(s)})
        assert r.status_code == 200 and r.json()["ok"] is True, r.text[:300]
        assert time.time() - started < 10
    finally:
        stop.set()
        dripper.close()


@pytest.mark.parametrize("path", ["/rpc", "/files/blob?name=c.txt"])
def test_a_client_that_waits_for_100_continue_gets_it_before_sending_its_body(server, path):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\n".encode() + HOST + JSON + b"Expect: 100-continue\r\n"
                  b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(RPC_BODY))
        assert s.recv(4096) == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(RPC_BODY)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    assert replies(reply) == [200] and json.loads(reply.partition(b"\r\n\r\n")[2])["ok"] is True


def test_an_http_1_0_client_gets_no_interim_100_continue(server):
    """HTTP/1.0 knows no interim replies: its client would take one for the
    answer. It gets the answer alone."""
    raw = until_closed(server.port, b"POST /rpc HTTP/1.0\r\n" + HOST + JSON + b"Expect: 100-continue\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(RPC_BODY) + RPC_BODY)
    assert raw.startswith(b"HTTP/1.0 200 OK\r\n") and b"100 Continue" not in raw, raw[:300]
    assert json.loads(raw.partition(b"\r\n\r\n")[2])["ok"] is True
