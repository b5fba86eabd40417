"""Event and channel WebSockets of the real server, driven by real clients.

Frame order, queue caps, the unsent-byte cap and queue expiry are covered by
the unit tests of the hub; here the routes, counts, takeover, browser input,
and descriptor and memory use over many connections are checked.
"""
import json
import time

import pytest
import requests
import websocket

from conftest import SANITIZED


def wait_for(pred, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


def connect(server, path):
    return websocket.create_connection(server.ws_url(path), timeout=10)


def counts(server):
    h = server.healthz()
    return h["eventSubscribers"], h["liveChannels"]


def test_counts_follow_event_and_channel_sockets(server):
    a = connect(server, "/ws/events")
    b = connect(server, "/ws/events")
    c = connect(server, "/ws/channel/count-1")
    assert wait_for(lambda: counts(server) == (2, 1))
    a.close()
    c.close()
    assert wait_for(lambda: counts(server) == (1, 0))
    b.close()
    assert wait_for(lambda: counts(server) == (0, 0))


def test_event_reaches_every_subscriber(server):
    a = connect(server, "/ws/events")
    b = connect(server, "/ws/events")
    assert wait_for(lambda: counts(server)[0] == 2)
    env = server.rpc("layout_put", {"args": {"data": json.dumps({"panes": 1}), "revision": 0}})
    if not env["ok"] and any(t in env["error"]["message"] for t in ("未实现", "未知命令")):
        pytest.skip("layout_put, the event producer used here, is not built yet")
    assert env["ok"], env
    want = {"event": "layout://changed", "payload": {"revision": env["data"]["revision"]}}
    for ws in (a, b):
        frame = ws.recv()
        assert isinstance(frame, str)
        assert json.loads(frame) == want
        assert frame.startswith('{"event":"layout://changed","payload":')


def test_second_socket_takes_over_and_first_close_does_not_detach(make_server):
    server = make_server(env={"PELORIX_LOG": "debug"})
    first = connect(server, "/ws/channel/tab-1")
    assert wait_for(lambda: counts(server)[1] == 1)
    second = connect(server, "/ws/channel/tab-1")
    # Its pong says the second socket has taken the channel over.
    second.ping("here")
    assert second.recv_data_frame(True)[1].data == b"here"
    first.close()
    server.wait_log("通道 WS 断开 channel=tab-1")
    assert counts(server)[1] == 1
    second.ping("still there?")
    assert second.recv_data_frame(True)[1].data == b"still there?"
    second.close()
    assert wait_for(lambda: counts(server)[1] == 0)


def test_browser_messages_are_ignored(server):
    ws = connect(server, "/ws/channel/chatty")
    ws.send("text from the browser")
    ws.send_binary(b"\x00\x01binary")
    ws.ping(b"p")
    opcode, frame = ws.recv_data_frame(True)
    assert opcode == websocket.ABNF.OPCODE_PONG and frame.data == b"p"
    assert counts(server)[1] == 1
    ws.close()


@pytest.mark.parametrize(
    "method,headers,status",
    [
        ("GET", {}, 400),
        ("POST", {"Connection": "Upgrade", "Upgrade": "websocket"}, 405),
    ],
)
def test_requests_that_are_not_upgrades_are_refused(server, method, headers, status):
    for path in ("/ws/events", "/ws/channel/x"):
        r = requests.request(method, server.base + path, headers=headers, timeout=10)
        assert r.status_code == status, path
    assert counts(server) == (0, 0)


def open_fds(pid):
    import os

    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_connect_disconnect_cycles_leave_no_growth(lean_server):
    server = lean_server
    pid = server.proc.pid

    def cycles(n):
        for i in range(n):
            path = "/ws/events" if i % 2 == 0 else f"/ws/channel/cycle-{i % 13}"
            connect(server, path).close()
        assert wait_for(lambda: counts(server) == (0, 0))

    cycles(100)  # warm up allocator pools and thread stacks
    fds, rss = open_fds(pid), rss_kib(pid)
    cycles(1000)
    assert wait_for(lambda: open_fds(pid) <= fds)
    # A sanitizer's allocator keeps what is freed for a while: its RSS says
    # nothing about growth (1000 cycles: about 88 KiB plain, 8.6 MiB under ASan).
    if not SANITIZED:
        assert rss_kib(pid) - rss < 8 * 1024
