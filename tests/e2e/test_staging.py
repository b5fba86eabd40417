"""The staging store over HTTP against the real binary: uploads land in a
fresh item under the sanitised name and come back byte for byte as a
streamed attachment; ids and queries are checked before any file work;
neither direction holds a file in the server's memory."""
import hashlib
import http.client
import json
import os
import re
import stat

import pytest
import requests

from conftest import TSAN_BUILD, under_asan
from peers import status_kib


MIB = 1 << 20
ULID = re.compile(r"^[0-9A-HJKMNP-TV-Z]{26}$")


def blob_url(server, path="/files/blob", **query):
    return requests.Request("GET", server.base + path, params=query).prepare().url


def upload(server, body, **query):
    r = requests.post(blob_url(server, **query), data=body, timeout=120)
    assert r.status_code == 200, r.text
    envelope = r.json()
    assert envelope["ok"] is True
    return envelope["data"]


@pytest.mark.parametrize("name, stored, disposition", [
    ("../../etc/passwd", "passwd", "passwd"),
    ("a\\b\\c.txt", "c.txt", "c.txt"),
    (" .env ", "env", "env"),
    ("报告 1.txt", "报告 1.txt", "%E6%8A%A5%E5%91%8A%201.txt"),
    (None, "blob", "blob"),
])
def test_upload_is_stored_under_its_sanitised_name_and_streams_back(server, name, stored, disposition):
    body = os.urandom(3 * MIB + 17)
    query = {} if name is None else {"name": name}
    data = upload(server, body, **query)
    assert ULID.match(data["id"]) and data["bytes"] == len(body)
    item = server.data_dir / "blobs" / data["id"]
    assert data["path"] == str(item / stored)
    assert (item / stored).read_bytes() == body
    assert stat.S_IMODE(item.stat().st_mode) == 0o700 and stat.S_IMODE((item / stored).stat().st_mode) == 0o600

    r = requests.get(blob_url(server, id=data["id"]), timeout=60)
    assert r.status_code == 200 and r.content == body
    assert r.headers["Content-Type"] == "application/octet-stream"
    assert r.headers["Content-Disposition"] == "attachment; filename*=UTF-8''" + disposition
    assert "Content-Length" not in r.headers and r.headers["Transfer-Encoding"] == "chunked"

    first = requests.delete(blob_url(server, id=data["id"]), timeout=10)
    assert (first.status_code, first.content) == (204, b"")
    for again in (requests.delete, requests.get):
        r = again(blob_url(server, id=data["id"]), timeout=10)
        assert (r.status_code, r.text) == (404, "暂存项不存在或已过期")
    assert not item.exists()


def test_ids_queries_and_methods_are_checked_before_any_file_work(server):
    known = upload(server, b"x", name="a.txt")["id"]
    for method in ("GET", "DELETE"):
        for bad in (None, known[:25], known + "0", known[:25] + "-", known[:24] + "é"):
            query = {} if bad is None else {"id": bad}
            r = requests.request(method, blob_url(server, **query), timeout=10)
            assert (r.status_code, r.text) == (400, "id 非法"), (method, bad)
            assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
        r = requests.request(method, blob_url(server, id=known.lower()), timeout=10)
        assert r.status_code == 404, method
    prefix = "Failed to deserialize query string: "
    for query, text in [("persist=1", "persist: provided string was not `true` or `false`"),
                        ("name=a&name=b", "duplicate field `name`")]:
        r = requests.post(server.base + "/files/blob?" + query, data=b"abc", timeout=10)
        assert (r.status_code, r.text) == (400, prefix + text)
    assert requests.put(blob_url(server, id=known), timeout=10).status_code == 405
    assert requests.get(blob_url(server, "/files/blob/reserve"), timeout=10).status_code == 405
    assert [p.name for p in (server.data_dir / "blobs").iterdir()] == [known]


def test_persistent_items_reservations_and_empty_uploads(server):
    kept = upload(server, b"keep", name="k.txt", persist="true")
    assert kept["path"] == str(server.data_dir / "files" / kept["id"] / "k.txt")
    for method in (requests.get, requests.delete):
        assert method(blob_url(server, id=kept["id"]), timeout=10).status_code == 404
    assert (server.data_dir / "files" / kept["id"] / "k.txt").read_bytes() == b"keep"

    r = requests.post(blob_url(server, "/files/blob/reserve", name="r.bin", persist="true"), timeout=10)
    reserved = r.json()["data"]
    assert set(reserved) == {"id", "path"}
    assert reserved["path"] == str(server.data_dir / "blobs" / reserved["id"] / "r.bin")
    r = requests.get(blob_url(server, id=reserved["id"]), timeout=10)
    assert (r.status_code, r.content) == (200, b"")

    empty = upload(server, b"", name="e")
    assert empty["bytes"] == 0 and os.path.getsize(empty["path"]) == 0
    twice = upload(server, b"", name="e")
    assert twice["id"] != empty["id"]


@pytest.mark.skipif(TSAN_BUILD, reason="memory figures of a ThreadSanitizer build")
def test_a_1_gib_upload_and_download_keep_the_server_memory_flat(lean_server):
    server = lean_server
    server.call("app_info")
    block = os.urandom(MIB)
    blocks = 1024
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
    conn.putrequest("POST", "/files/blob?name=big.bin")
    conn.putheader("Content-Length", str(blocks * MIB))
    conn.endheaders()
    # The peak is taken once the transfer runs, so start-up's own peak
    # does not hide what the body costs.
    conn.send(block)
    base = status_kib(server.proc.pid, "VmRSS")
    for _ in range(blocks - 1):
        conn.send(block)
    reply = conn.getresponse()
    assert reply.status == 200
    data = json.loads(reply.read())["data"]
    conn.close()
    assert data["bytes"] == blocks * MIB
    expected = hashlib.sha256()
    for _ in range(blocks):
        expected.update(block)

    got = hashlib.sha256()
    size = 0
    peak = 0
    with requests.get(blob_url(server, id=data["id"]), stream=True, timeout=120) as r:
        assert r.status_code == 200
        for n, piece in enumerate(r.iter_content(MIB)):
            got.update(piece)
            size += len(piece)
            if n % 64 == 0:
                peak = max(peak, status_kib(server.proc.pid, "VmRSS"))
    assert size == blocks * MIB and got.hexdigest() == expected.hexdigest()
    # A streamed transfer holds a few pieces of 256 KiB; a buffered one
    # would hold the whole GiB. The bound is loose on purpose.
    limit = 96 if under_asan(server.proc.pid) else 64
    assert status_kib(server.proc.pid, "VmHWM") - base < limit * 1024
    assert peak - base < limit * 1024
    os.remove(data["path"])
