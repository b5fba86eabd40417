"""What large replies and results cost the server: a model answer far past
the reply limit, a query over a million wide rows, a large sync bundle.
Each runs on a fresh server; its peak (VmHWM) is measured against the idle
server's resident size, and the idle server must shrink back afterwards."""
import json
import os
import time

import pytest
import requests

from ai_events import Events, set_mode, use_provider
from conftest import ASAN_NO_QUARANTINE, TSAN_BUILD, under_asan
from peers import DB_PASSWORD, DB_USER, MIB, mysql, run_mariadb, status_kib


pytestmark = pytest.mark.skipif(TSAN_BUILD, reason="memory figures of a ThreadSanitizer build")


def room(server, mib):
    """AddressSanitizer's shadow memory and allocator overhead add to every
    figure: twice the room there."""
    return mib * (2 if under_asan(server.proc.pid) else 1)


def idle_kib(server):
    server.call("app_info")
    return status_kib(server.proc.pid, "VmRSS")


def back_to_idle(server, idle, within_mib=50, wait=10):
    """Whether the resident size falls back near `idle` within `wait` seconds."""
    deadline = time.time() + wait
    while status_kib(server.proc.pid, "VmRSS") > idle + within_mib * 1024 and time.time() < deadline:
        time.sleep(0.1)
    return status_kib(server.proc.pid, "VmRSS") <= idle + within_mib * 1024


def peak_above(server, idle):
    return (status_kib(server.proc.pid, "VmHWM") - idle) / 1024


# 200 MiB of answer text: one "data: " line of 32 KiB of text, repeated.
PIECE = "data: " + json.dumps({"choices": [{"delta": {"content": "答" * ((32 << 10) // 3)}}]},
                              ensure_ascii=False) + "\n\n"
STREAMED = {"chunks": [{"text": PIECE, "repeat": (200 * MIB) // len(PIECE.encode())}],
            "headers": {"Content-Type": "text/event-stream"}}
# 200 MiB of one whole JSON reply, its content text sent in pieces.
WHOLE = {"chunks": [{"text": '{"choices":[{"message":{"content":"'},
                    {"text": "x" * (64 << 10), "repeat": (200 * MIB) >> 16},
                    {"text": '"}}]}'}],
         "headers": {"Content-Type": "application/json"}}


@pytest.mark.parametrize("stream, reply", [(True, STREAMED), (False, WHOLE)], ids=["streamed", "whole-body"])
def test_a_200_mib_model_answer_ends_with_the_size_error(make_server, provider, stream, reply):
    server = make_server(env=ASAN_NO_QUARANTINE)
    use_provider(server, provider, stream=stream)
    provider.script({"/chat/completions": [reply]})
    idle = idle_kib(server)
    ev = Events(server, "big")
    started = server.call("ai_chat", {"args": {"scope": {}, "message": "写点什么"}, "channel": ev.id})
    (end,) = ev.ended(timeout=120)
    assert end["type"] == "error" and "模型响应过大（超过 16 MiB）" in end["message"], end
    # Past the limit the call ends: no whole-body request after the stream.
    assert len(provider.requests()) == 1
    assert peak_above(server, idle) < room(server, 100)
    # Nothing of the answer was stored.
    rows = server.call("ai_messages", {"conversationId": started["conversationId"]})
    assert [r["role"] for r in rows] == ["user"]
    ev.ws.close()
    assert back_to_idle(server, idle)


def whole(body):
    return {"body": body, "headers": {"Content-Type": "application/json"}}


def message_reply(message_text):
    """A whole-body reply around the message object's members."""
    return '{"choices":[{"finish_reason":"stop","message":{' + message_text + '}}]}'


def listed(item, n):
    return ",".join(item(i) for i in range(n))


TOOL_CALL = '{"id":"c%d","type":"function","function":{"name":"read_file","arguments":"{}"}}'
# Each about 12 MiB: many small values that a reply's tree would multiply,
# and one long answer that is legitimately kept (history, stored message,
# final event), allowed 7x.
REPLY_SHAPES = {
    "many-small-members": (False, whole(message_reply('"content":"好",' + listed(lambda i: f'"k{i}":0', 1_000_000))),
                           "done", 5),
    "a-json-body-to-a-stream": (True, whole(message_reply('"content":"好",' + listed(lambda i: f'"k{i}":0',
                                                                                       1_000_000))), "done", 5),
    "many-tool-calls": (False, whole(message_reply('"tool_calls":[' + listed(lambda i: TOOL_CALL % i, 160_000) + "]")),
                        "模型返回的工具调用过多（超过 128 个）", 5),
    "a-long-content-array": (False, whole(message_reply('"content":[' + listed(
        lambda i: '{"type":"text","text":"a"}', 480_000) + "]")), "done", 5),
    "one-stream-line-of-small-values": (True, {
        "chunks": [{"text": 'data: {"choices":[{"delta":{"content":"好"}}],"pad":['},
                   {"text": "0," * (32 << 10), "repeat": 192}, {"text": '0]}\n\ndata: [DONE]\n\n'}],
        "headers": {"Content-Type": "text/event-stream"}}, "done", 5),
    "one-long-answer": (False, whole(message_reply('"content":"' + "答" * (4 << 20) + '"')), "done", 7),
}


def reply_size(reply):
    if "body" in reply:
        return len(reply["body"].encode())
    return sum(len(c["text"].encode()) * c.get("repeat", 1) for c in reply["chunks"])


@pytest.mark.parametrize("shape", REPLY_SHAPES)
def test_a_model_reply_of_many_small_values_costs_a_few_times_its_size(make_server, provider, shape):
    stream, reply, outcome, times = REPLY_SHAPES[shape]
    size = reply_size(reply) / MIB
    assert 8 < size < 16, size
    server = make_server(env=ASAN_NO_QUARANTINE)
    use_provider(server, provider, stream=stream)
    provider.script({"/chat/completions": [reply]})
    idle = idle_kib(server)
    ev = Events(server, "shape")
    server.call("ai_chat", {"args": {"scope": {}, "message": "写点什么"}, "channel": ev.id})
    (end,) = ev.ended(timeout=120)
    if outcome == "done":
        assert end["type"] == "done", end
    else:
        assert end["type"] == "error" and outcome in end["message"], end
    assert len(provider.requests()) == 1
    grew = peak_above(server, idle)
    assert grew < room(server, times * size), f"{grew:.1f} MiB for {size:.1f} MiB"
    ev.ws.close()
    assert back_to_idle(server, idle)


def test_tool_arguments_whose_tree_would_outweigh_them_are_read_as_none(make_server, provider):
    # 8 MiB of arguments that are almost all tiny values: as a tree, 64 MiB.
    arguments = json.dumps({"path": "/etc/hostname", "pad": [0] * (4 << 20)}, separators=(",", ":"))
    first = {"json": {"choices": [{"message": {"role": "assistant", "content": "", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "read_file", "arguments": arguments}}]}}]}}
    size = len(arguments) / MIB
    server = make_server(env=ASAN_NO_QUARANTINE)
    use_provider(server, provider)
    set_mode(server, "silent")
    provider.script({"/chat/completions": [first, {"json": {"choices": [{"message": {"content": "好"}}]}}]})
    idle = idle_kib(server)
    ev = Events(server, "args")
    server.call("ai_chat", {"args": {"scope": {}, "message": "读一下"}, "channel": ev.id})
    (end,) = ev.ended(timeout=120)
    assert end["type"] == "done", end
    assert ev.wait("toolCall", id="c1")["args"] is None
    server.wait_log("工具参数结构过大，按空参数处理")
    # The model was sent its call back as it wrote it.
    sent = provider.requests()[1]["body"]["messages"]
    assert [m["tool_calls"][0]["function"]["arguments"] for m in sent if m.get("tool_calls")] == [arguments]
    grew = peak_above(server, idle)
    assert grew < room(server, 5 * size), f"{grew:.1f} MiB for {size:.1f} MiB"
    ev.ws.close()
    assert back_to_idle(server, idle)


def test_a_model_listing_of_many_small_values_costs_a_few_times_its_size(make_server, provider):
    listing = '{"object":"list","data":[' + listed(
        lambda i: '{"id":"m%d","object":"model","caps":[%s]}' % (i, ",".join(["0"] * 40)), 110_000) + "]}"
    size = len(listing) / MIB
    assert 8 < size < 16, size
    server = make_server(env=ASAN_NO_QUARANTINE)
    use_provider(server, provider)
    provider.script({"/models": [whole(listing)]})
    idle = idle_kib(server)
    ids = server.call("ai_models")
    assert len(ids) == 110_000 and ids[:2] == ["m0", "m1"]
    grew = peak_above(server, idle)
    assert grew < room(server, 5 * size), f"{grew:.1f} MiB for {size:.1f} MiB"
    assert back_to_idle(server, idle)


@pytest.fixture(scope="module")
def mariadb():
    if not os.path.exists("/usr/sbin/mariadbd"):
        pytest.skip("needs mariadb-server")
    with run_mariadb() as (port, d):
        mysql(d, "CREATE DATABASE wide")
        yield port


def test_a_query_over_a_million_wide_rows_reads_only_past_the_cap(make_server, mariadb):
    server = make_server(env=ASAN_NO_QUARANTINE)
    conn = server.call("db_connect", {"args": {"inline": {"kind": "mysql", "host": "127.0.0.1", "port": mariadb,
                                                          "username": DB_USER, "password": DB_PASSWORD}}})["connId"]
    idle = idle_kib(server)
    started = time.time()
    r = server.call("db_query", {"connId": conn,
                                 "sql": "SELECT seq, REPEAT('x', 1000) AS pad FROM wide.seq_1_to_1000000"})
    assert r["error"] is None and r["truncated"] is True and r["rowsAffected"] == 0
    assert len(r["rows"]) == 5000 and r["rows"][-1][0] == 5000 and len(r["rows"][0][1]) == 1000
    # The rest of the result was never read: far quicker than a million rows.
    assert time.time() - started < 10
    assert peak_above(server, idle) < room(server, 64)
    # The console goes on: the cut connection was replaced.
    for _ in range(5):
        assert server.call("db_query", {"connId": conn, "sql": "SELECT 1 AS one"})["rows"] == [[1]]
    assert back_to_idle(server, idle)


def sync_bundle(assets, note_bytes):
    """A bundle of `assets` assets spread over 100 groups, each with a note."""
    def sid(n):
        return f"01SYNCMEM{n:017d}"
    groups = [{"id": sid(10 ** 9 + g), "parentId": None, "name": f"分组 {g}"} for g in range(100)]
    return {"protocol": 1, "origin": "peer0001", "exportedAt": 1, "groups": groups, "creds": [],
            "assets": [{"id": sid(i), "kind": "ssh", "name": f"主机 {i}", "host": "10.0.0.1", "port": 22,
                        "username": "root", "authKind": "password", "groupId": sid(10 ** 9 + i % 100),
                        "tags": "web,db", "note": "n" * note_bytes, "createdAt": 10, "updatedAt": 1000}
                       for i in range(assets)]}


@pytest.mark.parametrize("assets, note_bytes", [
    (30_000, 800),
    (3_000, 10_000)], ids=["many", "large"])
def test_a_30_mib_bundle_imports_within_six_times_its_size(make_server, assets, note_bytes):
    server = make_server(env=ASAN_NO_QUARANTINE)
    body = json.dumps({"cmd": "sync_import", "args": {"args": {"bundle": sync_bundle(assets, note_bytes)}}},
                      ensure_ascii=False).encode()
    assert 28 * MIB < len(body) < 32 * MIB
    idle = idle_kib(server)
    r = requests.post(server.base + "/rpc", data=body, headers={"Content-Type": "application/json"}, timeout=600)
    report = r.json()["data"]
    assert (report["assetsCreated"], report["groupsCreated"], report["refused"]) == (assets, 100, 0)
    assert peak_above(server, idle) < room(server, 6 * len(body) / MIB)
    assert back_to_idle(server, idle)
