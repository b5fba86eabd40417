"""What large requests cost the server: the memory one body needs while it
is served, whatever its JSON shape and whether it is refused or run; what a
burst of them leaves behind once the server is idle; and how large a
WebSocket message may be."""
import json
import threading
import time

import pytest
import websocket

from conftest import ASAN_NO_QUARANTINE, TSAN_BUILD, under_asan
from peers import MIB, TERMINAL_WRITE, array_body, post, reset_peak, status_kib


pytestmark = pytest.mark.skipif(TSAN_BUILD, reason="memory figures of a ThreadSanitizer build")


def search_body(size):
    """The pieces of an asset_search request of exactly `size` bytes, nearly
    all of it `q`; sent one after the other, so the test holds `q` once."""
    head, tail = b'{"cmd":"asset_search","args":{"q":"', b'"}}'
    return [head, b"x" * (size - len(head) - len(tail)), tail]


def test_a_200_mib_body_peaks_under_three_and_a_half_times_its_size(lean_server):
    server = lean_server
    status, reply = post(server.port, search_body(200 * MIB))
    # The query is far longer than any LIKE pattern SQLite takes: an error
    # envelope, but one that went through the whole call.
    assert status == 200 and reply.startswith(b'{"') and reply.endswith(b'"ok":false}'), reply[:200]
    # About 410 MiB in a plain build. AddressSanitizer's shadow memory (an
    # eighth of what is touched) and its allocator's own overhead raise the
    # peak: about 925 MiB there.
    limit = 1100 if under_asan(server.proc.pid) else 700
    assert status_kib(server.proc.pid, "VmHWM") < limit * 1024


def test_a_burst_of_10_mb_bodies_leaves_the_idle_server_as_it_was(lean_server):
    server = lean_server
    server.call("app_info")
    idle = status_kib(server.proc.pid, "VmRSS")
    body = search_body(10 * MIB)
    statuses = []
    threads = [threading.Thread(target=lambda: statuses.append(post(server.port, body)[0])) for _ in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert statuses == [200] * 10
    # Freed memory goes back to the system just after the last reply.
    deadline = time.time() + 3
    while status_kib(server.proc.pid, "VmRSS") > idle + 50 * 1024 and time.time() < deadline:
        time.sleep(0.05)
    assert status_kib(server.proc.pid, "VmRSS") <= idle + 50 * 1024


def wait_rss_at_most(pid, kib, seconds=10):
    deadline = time.time() + seconds
    while status_kib(pid, "VmRSS") > kib and time.time() < deadline:
        time.sleep(0.1)
    return status_kib(pid, "VmRSS")


SYNC_DIGEST = b'{"cmd":"sync_digest","args":{"unknown":['

# (server options, path, body head, element, tail, size, status, what the reply says)
REQUEST_SHAPES = {
    "sync, no token, unknown member of zeros": (
        ["--sync-only"], "/sync/rpc", SYNC_DIGEST, b"0", b"]}}", 16 * MIB, 401, "缺少同步令牌"),
    "sync, no token, unknown member of small objects": (
        ["--sync-only"], "/sync/rpc", SYNC_DIGEST, b'{"a":1}', b"]}}", 12 * MIB, 401, "缺少同步令牌"),
    "terminal_write bytes to an unknown tab": (
        [], "/rpc", TERMINAL_WRITE, b"0", b"]}}}", 16 * MIB, 200, "not_found"),
    "terminal_write data of short strings": (
        [], "/rpc", TERMINAL_WRITE, b'"ab"', b"]}}}", 9 * MIB, 200, "bad_param"),
}


@pytest.mark.parametrize("shape", REQUEST_SHAPES)
def test_a_large_body_peaks_under_five_times_its_size_and_is_given_back(make_server, shape):
    options, path, head, element, tail, size, status, says = REQUEST_SHAPES[shape]
    server = make_server(args=options, env=ASAN_NO_QUARANTINE)
    pid = server.proc.pid
    server.healthz()
    idle = status_kib(pid, "VmRSS")
    reset_peak(pid)
    got, reply = post(server.port, array_body(head, element, tail, size), path)
    assert got == status, reply[:300]
    envelope = json.loads(reply)
    assert not envelope["ok"] and says in json.dumps(envelope, ensure_ascii=False), envelope
    # AddressSanitizer adds its shadow memory and the red zones around each
    # block to every allocation.
    factor = 9 if under_asan(pid) else 5
    growth = status_kib(pid, "VmHWM") - idle
    assert growth <= factor * size // 1024, f"peak grew {growth / 1024:.0f} MiB for a {size // MIB} MiB body"
    assert wait_rss_at_most(pid, idle + 50 * 1024) <= idle + 50 * 1024


def test_a_websocket_message_over_one_mib_closes_its_socket_with_1009(server):
    ws = server.events_socket()
    ws.send("x" * (1 << 20))  # exactly the limit: read and dropped
    ws.ping(b"still there")
    frame = ws.recv_data_frame(control_frame=True)[1]
    assert frame.opcode == websocket.ABNF.OPCODE_PONG and frame.data == b"still there"
    # Only the header of a text frame one byte too long: the server refuses
    # on the announced length, and no unread payload turns its close into
    # a reset that could swallow the close frame.
    ws.sock.sendall(bytes([0x81, 0x80 | 127]) + ((1 << 20) + 1).to_bytes(8, "big") + b"\0\0\0\0")
    frame = ws.recv_frame()
    assert frame.opcode == websocket.ABNF.OPCODE_CLOSE
    assert int.from_bytes(frame.data[:2], "big") == 1009
    ws.close()
