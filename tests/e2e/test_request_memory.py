"""What large /rpc bodies cost the server: the memory one body needs while
it is served, and what a burst of them leaves behind once the server is idle."""
import http.client
import threading
import time

import pytest

from conftest import TSAN_BUILD, under_asan

pytestmark = pytest.mark.skipif(TSAN_BUILD, reason="memory figures of a ThreadSanitizer build")

MIB = 1 << 20


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def search_body(size):
    """The pieces of an asset_search request of exactly `size` bytes, nearly
    all of it `q`; sent one after the other, so the test holds `q` once."""
    head, tail = b'{"cmd":"asset_search","args":{"q":"', b'"}}'
    return [head, b"x" * (size - len(head) - len(tail)), tail]


def post(port, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        length = str(sum(len(piece) for piece in body))
        conn.request("POST", "/rpc", body, {"Content-Type": "application/json", "Content-Length": length})
        reply = conn.getresponse()
        return reply.status, reply.read()
    finally:
        conn.close()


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
