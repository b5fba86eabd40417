"""Terminal tabs end to end against the real binary: a local shell and an
SSH shell on a real sshd, shared by two browser clients (replay, control,
typing, cursor replies, resize, reading, close, disconnect); floods to a
slowly reading browser, which must get every byte, and to one that stopped
reading, which must be cut without holding up the other viewer; reads of a
flooded tab nobody reads, which must cost what the screen and the replay
hold; and a shell that reads no input, whose writes must end at the input
limit, within the tab's bound, stalling neither the other commands nor the
stop.
"""
import json
import os
import re
import signal
import socket
import threading
import time

import pytest
import requests
import websocket

from conftest import SANITIZED, within
from peers import (CLEAR, ChannelReader, Events, LoadProbe, PASSWORD, USER, attach, insert_asset, poll,
                   quiet_asset_list, write)


def shared_tab_flow(server, session_id, tag):
    """Two clients on one tab: the flow every kind of shell must pass."""
    events = Events(server)
    a = ChannelReader(server, f"{tag}-a")
    tab = attach(server, session_id, a.id)
    control = events.wait_for("terminal://control", lambda p: p["tabId"] == tab)
    assert control == {"tabId": tab, "controller": "A", "subscribers": 1, "viewers": 1, "exited": False}

    assert write(server, tab, "echo $((6*7))\r")["ok"]
    a.wait_for(r"[\r\n ]42\r\n")
    assert poll(lambda: re.search(r"(^|\s)42\s*$", server.call("terminal_screen_text", {"tabId": tab}), re.M))

    b = ChannelReader(server, f"{tag}-b")
    info = server.call("terminal_attach_tab", {"tabId": tab, "channel": b.id, "clientId": "B"})
    assert info["controller"] == "A" and info["subscribers"] == 2 and info["viewers"] == 2
    b.wait_for(re.escape(CLEAR) + rb"(.|\n)*42")
    assert bytes(b.data).startswith(CLEAR)

    denied = write(server, tab, "echo no\r", client="B")
    assert not denied["ok"] and denied["error"]["code"] == "not_controller"
    assert denied["error"]["message"] == "终端正在其他设备上操作中"
    assert server.call("terminal_claim", {"tabId": tab, "clientId": "B"}) == "A"
    assert not write(server, tab, "echo no\r", client="A")["ok"]

    # The shell asks for the cursor position and reads the reply itself
    # (dd, so it works in any POSIX shell), a byte at a time up to its final
    # R, giving up after 5 s without one.
    line = ("stty -echo -icanon min 0 time 50; printf '\\033[6n'; r=; "
            "while c=$(dd bs=1 count=1 2>/dev/null); [ -n \"$c\" ] && [ \"$c\" != R ]; do r=\"$r$c\"; done; "
            "stty sane; echo \"GOT${r#??}REND\"\r")
    assert write(server, tab, line, client="B")["ok"]
    a.wait_for(r"GOT\d+;\d+REND")

    resize = server.rpc("terminal_resize", {"tabId": tab, "cols": 100, "rows": 30, "clientId": "A"})
    assert resize["error"]["code"] == "not_controller"
    bad = server.rpc("terminal_resize", {"tabId": tab, "cols": 0, "rows": 30, "clientId": "B"})
    assert bad["error"]["code"] == "bad_param"
    server.call("terminal_resize", {"tabId": tab, "cols": 100, "rows": 30, "clientId": "B"})
    assert write(server, tab, "stty size\r", client="B")["ok"]
    b.wait_for(r"[\r\n ]30 100\r\n")

    assert write(server, tab, "seq 1 3000\r", client="B")["ok"]
    a.wait_for(r"\n3000\r\n")
    assert "2999\r\n3000\r\n" in server.call("terminal_dump", {"tabId": tab})
    assert server.call("terminal_dump", {"tabId": tab, "maxBytes": 0}) == ""
    tail = server.call("terminal_tail", {"tabId": tab, "n": 40})
    assert len(tail) == 40 and any(line.strip() == "3000" for line in tail)
    assert server.call("terminal_tail", {"tabId": tab, "n": 0}) == []

    listed = [t for t in server.call("terminal_list") if t["tabId"] == tab]
    assert len(listed) == 1 and listed[0]["sessionId"] == session_id and listed[0]["controller"] == "B"
    assert listed[0]["cols"] == 100 and listed[0]["rows"] == 30

    # Closing one browser's channel releases its control and is announced.
    b.ws.close()
    events.wait_for("terminal://control", lambda p: p["tabId"] == tab and p["subscribers"] == 1
                    and p["controller"] is None)
    return tab, a, events


def close_twice(server, tab):
    assert server.call("terminal_close_tab", {"tabId": tab}) is None
    again = server.rpc("terminal_close_tab", {"tabId": tab})
    assert again["error"]["code"] == "not_found"
    assert server.rpc("terminal_screen_text", {"tabId": tab})["error"]["code"] == "not_found"


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def test_local_tab_shared_by_two_clients_then_closed_and_disconnected(server):
    s = server.call("session_connect_local")
    tab, a, events = shared_tab_flow(server, s["id"], "loc")
    log = server.tmp / "tab.log"
    n = server.call("terminal_export_log", {"tabId": tab, "path": str(log), "maxBytes": 100000})
    assert n == log.stat().st_size and 0 < n <= 100000 and b"2999\r\n3000\r\n" in log.read_bytes()
    bad = server.rpc("terminal_export_log", {"tabId": tab, "path": str(server.tmp / "no" / "such" / "f")})
    assert bad["error"]["code"] == "bad_param" and "写入 " in bad["error"]["message"]
    # A hidden tab still delivers, batched.
    server.call("terminal_set_visible", {"tabId": tab, "visible": False})
    assert write(server, tab, "echo hidden-$((5*5))\r", client="B")["ok"] is False
    server.call("terminal_claim", {"tabId": tab, "clientId": "A"})
    assert write(server, tab, "echo hidden-$((5*5))\r")["ok"]
    a.wait_for(r"hidden-25")
    server.call("terminal_set_visible", {"tabId": tab, "visible": True})
    assert write(server, tab, "echo PID$$\r")["ok"]
    pid = int(a.wait_for(r"PID(\d+)\r\n").group(1))

    close_twice(server, tab)
    events.wait_for("terminal://control", lambda p: p["tabId"] == tab and p["exited"] and p["subscribers"] == 0)
    assert poll(lambda: process_gone(pid), timeout=1.5)

    # A local session's disconnect closes its tabs and removes it.
    other = attach(server, s["id"], "loc-c")
    assert server.call("session_disconnect", {"sessionId": s["id"]}) is None
    assert server.call("session_list") == []
    assert server.rpc("terminal_write", {"args": {"tabId": other, "data": [10]}})["error"]["code"] == "not_found"
    events.wait_for("session://status", lambda p: p["sessionId"] == s["id"] and p["status"] == "disconnected")


def test_local_shell_exit_is_reported(server):
    s = server.call("session_connect_local")
    events = Events(server)
    a = ChannelReader(server, "exit-a")
    tab = attach(server, s["id"], a.id)
    assert write(server, tab, "exit 7\r")["ok"]
    exit_event = events.wait_for("terminal://exit", lambda p: p["tabId"] == tab)
    assert exit_event["exitCode"] in (7, None)
    events.wait_for("terminal://control", lambda p: p["tabId"] == tab and p["exited"])
    assert [t["exited"] for t in server.call("terminal_list") if t["tabId"] == tab] == [True]


def test_ssh_tab_shared_closed_and_session_kept_on_disconnect(server, sshd):
    port, _ = sshd
    server.call("vault_init_master", {"password": "master-password-1"})
    cred = server.call("credential_save", {"name": "pw", "kind": "password", "secret": PASSWORD})["id"]
    insert_asset(server, "ASSET-T", host="127.0.0.1", port=port, username=USER, auth_kind="password", cred_id=cred)
    s = server.call("session_connect", {"args": {"assetId": "ASSET-T", "acceptHostKey": True}})
    tab, a, events = shared_tab_flow(server, s["id"], "ssh")
    close_twice(server, tab)

    kept = attach(server, s["id"], "ssh-c")
    assert server.call("session_disconnect", {"sessionId": s["id"]}) is None
    listed = server.call("session_list")
    assert [x["status"] for x in listed if x["id"] == s["id"]] == ["disconnected"]
    assert [t["tabId"] for t in server.call("terminal_list")] == [kept]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class PeakRss:
    """The server's largest resident size while the block runs, sampled."""

    def __init__(self, pid):
        self.pid, self.peak, self.done = pid, rss_kib(pid), threading.Event()
        self.before = self.peak

    def __enter__(self):
        def sample():
            while not self.done.wait(0.1):
                self.peak = max(self.peak, rss_kib(self.pid))
        self.thread = threading.Thread(target=sample, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()

    def growth_mib(self):
        return (self.peak - self.before) / 1024


class PacedReader(ChannelReader):
    """A browser that reads its channel no faster than `rate` bytes/s, and
    not at all while `reading` is clear."""

    def __init__(self, server, channel_id, rate, sockopt=()):
        self.rate, self.free_at = rate, 0.0
        self.reading = threading.Event()
        self.reading.set()
        super().__init__(server, channel_id, sockopt=sockopt)

    def took(self, n):
        self.reading.wait()
        # Time spent idle does not turn into a faster burst later.
        now = time.time()
        self.free_at = max(self.free_at, now) + n / self.rate
        time.sleep(max(0.0, self.free_at - now))


FLOOD_BEGIN, FLOOD_END = b"PELORIX-FLOOD-BEGIN\n", b"PELORIX-FLOOD-END\n"


def flood_file(directory, mib):
    """A file of about `mib` MiB of numbered lines between two markers, so
    a lost, doubled or reordered piece shows."""
    body = b"".join(b"%09d abcdefghijklmnopqrstuvwxyz0123456789\n" % i for i in range((mib << 20) // 48))
    path = os.path.join(directory, f"flood-{mib}")
    with open(path, "wb") as f:
        f.write(FLOOD_BEGIN + body + FLOOD_END)
    return path, FLOOD_BEGIN + body + FLOOD_END


def raw_cat(path):
    # -opost: the bytes reach the browser exactly as in the file.
    return f"stty -echo -opost; cat {path}; stty sane\r"


def cat_raw(server, tab, path):
    assert write(server, tab, raw_cat(path))["ok"]


def flood_seen(reader, expected, timeout):
    reader.wait_for(re.escape(FLOOD_END), timeout=timeout)
    with reader.lock:
        data = bytes(reader.data)
    start = data.find(FLOOD_BEGIN)
    got = data[start:data.find(FLOOD_END, start) + len(FLOOD_END)]
    assert len(got) == len(expected) and got == expected, (len(got), len(expected))


def shell_session(server, kind, request):
    """A local session, or an SSH session on the test sshd, and a directory
    its shell user can read."""
    if kind == "local":
        return server.call("session_connect_local")["id"], str(server.tmp)
    port, d = request.getfixturevalue("sshd")
    server.call("vault_init_master", {"password": "master-password-1"})
    cred = server.call("credential_save", {"name": "pw", "kind": "password", "secret": PASSWORD})["id"]
    insert_asset(server, "ASSET-F", host="127.0.0.1", port=port, username=USER, auth_kind="password", cred_id=cred)
    return server.call("session_connect", {"args": {"assetId": "ASSET-F", "acceptHostKey": True}})["id"], d


# How often a paused pump looks whether its browsers caught up.
PAUSE_POLL = 0.01


def throttles(events, tab):
    return [e for e in list(events.items) if e.get("event") == "terminal://throttled" and e["payload"]["tabId"] == tab]


def run_paused(server, events, reader, tab, command):
    """Types `command` into the tab while the reader holds still, and lets
    it read on at its pace once the pump has announced its pause: the
    command's flood pauses the pump however fast the machine's terminals
    are (a paced reader alone races them). The hold is far shorter than the
    stall limit, past which the reader would be cut."""
    mark = len(events.items)
    reader.reading.clear()
    try:
        assert write(server, tab, command)["ok"]
        events.wait_for("terminal://throttled", lambda p: p["tabId"] == tab, timeout=60, after=mark)
    finally:
        reader.reading.set()


# Memory figures say nothing under a sanitizer's allocator.
# The 32 MiB replay, 4 MiB in flight, the queues and the heap's slack.
RSS_LIMIT_MIB = None if SANITIZED else 64


@pytest.mark.parametrize("kind", ["local", "ssh"])
def test_flood_to_a_slow_browser_arrives_whole_in_order_under_backpressure(server, kind, request):
    sid, directory = shell_session(server, kind, request)
    mib, mib_per_s = 64, 4
    path, expected = flood_file(directory, mib)
    events = Events(server)
    reader = PacedReader(server, f"slow-{kind}", rate=mib_per_s << 20)
    tab = attach(server, sid, reader.id)
    assert write(server, tab, "echo ready-$((6*7))\r")["ok"]
    reader.wait_for(r"ready-42")

    with PeakRss(server.proc.pid) as rss:
        run_paused(server, events, reader, tab, raw_cat(path))
        # The reader's pace, with room for a terminal slower than the reader.
        flood_seen(reader, expected, timeout=(mib / mib_per_s) * 3 + (90 if SANITIZED else 30))
    assert not reader.closed
    # One episode at least; a fast machine makes more, as the reader falls
    # behind again after the pump resumed.
    episodes = throttles(events, tab)
    assert episodes and all(e["payload"]["inflightBytes"] > 4 << 20 for e in episodes), episodes
    server.wait_log("触发背压，暂停读取")
    if RSS_LIMIT_MIB:
        assert rss.growth_mib() < RSS_LIMIT_MIB, rss.growth_mib()


@pytest.mark.parametrize("kind", ["local", "ssh"])
def test_a_viewer_that_stops_reading_is_cut_and_the_other_gets_every_byte(server, kind, request):
    sid, directory = shell_session(server, kind, request)
    path, expected = flood_file(directory, 32)
    events = Events(server)
    reader = ChannelReader(server, f"reader-{kind}")
    tab = attach(server, sid, reader.id)
    stalled = ChannelReader(server, f"stalled-{kind}", read=False)
    server.call("terminal_attach_tab", {"tabId": tab, "channel": stalled.id, "clientId": "S"})
    events.wait_for("terminal://control", lambda p: p["tabId"] == tab and p["subscribers"] == 2)
    mark = len(events.items)

    with PeakRss(server.proc.pid) as rss:
        cat_raw(server, tab, path)
        # Cut once it held the pump for the stall limit, and detached at once.
        events.wait_for("terminal://control", lambda p: p["tabId"] == tab and p["subscribers"] == 1,
                        timeout=60, after=mark)
        # What the cut browser reads next ends in a close code every client
        # library accepts (this one refuses 1013).
        stalled.ws.settimeout(10)
        while True:
            op, payload = stalled.ws.recv_data()
            if op == websocket.ABNF.OPCODE_CLOSE:
                break
        assert int.from_bytes(payload[:2], "big") == 1008
        flood_seen(reader, expected, timeout=90 if SANITIZED else 45)
    assert not reader.closed
    server.wait_log("浏览器通道停滞，已断开")
    if RSS_LIMIT_MIB:
        assert rss.growth_mib() < RSS_LIMIT_MIB, rss.growth_mib()

    # The cut browser comes back and catches up from the replay.
    back = ChannelReader(server, f"back-{kind}")
    server.call("terminal_attach_tab", {"tabId": tab, "channel": back.id, "clientId": "S"})
    back.wait_for(re.escape(FLOOD_END))
    assert bytes(back.data).startswith(CLEAR)


# A container's log followed with colours, as `docker logs -f` shows one:
# lines laden with escape sequences, which the server's screen model
# follows far slower than the pseudo-terminal delivers them.
LOG_FLOOD = r"""
import sys
line = b"\x1b[32m2024-01-01T00:00:00Z\x1b[0m \x1b[1;31mERROR\x1b[0m log line %09d of a container\r\n"
for i in range(int(sys.argv[1])):
    sys.stdout.buffer.write(line % i)
"""
LOG_LINE_BYTES = 82


def test_reading_a_flooded_tab_nobody_reads_costs_what_the_screen_holds(server):
    """Each read of the tab's screen and replay while 160 MiB flood through
    it costs about the same early and late, stays under a second, and does
    not slow another client's asset_list."""
    script = server.tmp / "log_flood.py"
    script.write_text(LOG_FLOOD)
    total_mib = 160
    s = server.call("session_connect_local")
    # A channel no browser ever opens: the output waits for it unread.
    tab = attach(server, s["id"], "never-opened")
    lines = (total_mib << 20) // LOG_LINE_BYTES
    assert write(server, tab, f"stty -echo; python3 {script} {lines}; echo flood-''done\r")["ok"]
    export = server.tmp / "export.log"
    reads = [("terminal_screen_text", {}), ("terminal_snapshot", {}), ("terminal_tail", {"n": 100}),
             ("terminal_dump", {}), ("terminal_export_log", {"path": str(export)})]
    quiet = quiet_asset_list(server)
    took = []  # (MiB sent before the read, command, seconds)
    sent, deadline = 0, time.time() + (300 if SANITIZED else 120)
    with LoadProbe(server) as probe:
        while True:
            for cmd, args in reads:
                start = time.monotonic()
                data = server.call(cmd, {"tabId": tab, **args})
                took.append((sent, cmd, time.monotonic() - start))
                if cmd == "terminal_screen_text":
                    numbers = re.findall(r"log line (\d{9})", data)
                    sent = int(numbers[-1]) * LOG_LINE_BYTES >> 20 if numbers else sent
                    done = "flood-done" in data
            if done:
                break
            assert time.time() < deadline, f"the flood stopped at {sent} MiB"
    early = [t for mib, _, t in took if mib < total_mib // 4]
    late = [t for mib, _, t in took if mib >= total_mib * 3 // 4]
    slowest = max(took, key=lambda r: r[2])
    print(f"reads up to {total_mib // 4} MiB: {len(early)}, slowest {max(early):.3f} s; from "
          f"{total_mib * 3 // 4} MiB: {len(late)}, slowest {max(late):.3f} s; slowest of all {slowest}; "
          f"asset_list slowest {probe.slowest:.3f} s over {probe.calls} calls (quiet {quiet:.3f} s)")
    assert early and late
    assert slowest[2] < 1.0, slowest
    assert probe.slowest < 1.0, (probe.slowest, quiet)
    assert export.stat().st_size > 0


def lines_file(directory, mib):
    """A file of `mib` MiB of numbered 100-byte lines, readable by the shell
    user; returns its path and its last line."""
    path = os.path.join(directory, f"lines-{mib}")
    count = (mib << 20) // 100
    with open(path, "wb") as f:
        f.write(b"".join(b"%09d " % i + b"y" * 89 + b"\n" for i in range(count)))
    os.chmod(path, 0o644)
    return path, b"%09d " % (count - 1)


def seen_after(reader, needle, start, timeout):
    """Where `needle` first shows in the reader's bytes from `start` on. The
    scan moves on with the data, so the reader's thread is not held up by
    a search through everything it read so far."""
    deadline, scan = time.time() + timeout, start
    while True:
        with reader.lock:
            at = reader.data.find(needle, scan)
            scan = max(scan, len(reader.data) - len(needle))
        if at >= 0:
            return at
        assert time.time() < deadline, f"{needle!r} not seen on {reader.id}: {bytes(reader.data[-300:])!r}"
        time.sleep(0.02)


# Each flood starts with the browser holding still, so the pump pauses with
# the rest of the file, the marker and the prompt still to come whatever the
# machine's pace; then the browser reads at its rate. With the receive
# buffer kept small the sockets hold little and the slower rates pause the
# pump again and again, so the tail mostly reaches the server while the
# pump is paused; with the buffer a browser's socket has by default, the
# flood first runs far ahead of the reader into the kernel's buffers and
# pauses in fewer, longer stretches. Three floods in a row on one tab, each
# sure to pause (pauses that came by chance of the pace needed ten).
@pytest.mark.parametrize("kind", ["local", "ssh"])
@pytest.mark.parametrize("mib_per_s, mib, rcvbuf", [(1, 9, 64 << 10), (4, 12, 64 << 10), (16, 24, 64 << 10),
                                                    (4, 24, None)])
def test_what_follows_a_flood_arrives_after_its_pauses(server, kind, mib_per_s, mib, rcvbuf, request):
    sid, directory = shell_session(server, kind, request)
    os.chmod(directory, 0o755)
    path, last_line = lines_file(directory, mib)
    sockopt = ((socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf),) if rcvbuf else ()
    events = Events(server)
    reader = PacedReader(server, f"pace-{kind}-{mib_per_s}", rate=mib_per_s << 20, sockopt=sockopt)
    tab = attach(server, sid, reader.id)
    assert write(server, tab, "PS1='PR''OMPT> '\r")["ok"]
    reader.wait_for(r"PROMPT> ")
    # A pump that missed the tail's arrival would hold it until more output
    # came; one that saw it resumes within a poll of its pause.
    behind = within(PAUSE_POLL)
    for i in range(3):
        with reader.lock:
            start = len(reader.data)
        run_paused(server, events, reader, tab, f"stty -echo; cat {path}; echo END-MARK-{i}\r")
        at = seen_after(reader, last_line, start, timeout=(mib / mib_per_s) * 3 + 30)
        mark = seen_after(reader, b"END-MARK-%d\r\n" % i, at, timeout=behind)
        seen_after(reader, b"PROMPT> ", mark, timeout=behind)
    assert len(throttles(events, tab)) >= 3 and not reader.closed
    server.wait_log("触发背压，暂停读取", count=3)


def rpc_request(cmd, args=None):
    body = json.dumps({"cmd": cmd, **({} if args is None else {"args": args})}).encode()
    return (b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


def read_replies(sock, n):
    """The JSON bodies of the next n responses on a kept-alive socket."""
    data, replies = b"", []
    while len(replies) < n:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            length = int(re.search(rb"(?i)content-length: *(\d+)", data[:head_end]).group(1))
            if len(data) >= head_end + 4 + length:
                replies.append(json.loads(data[head_end + 4:head_end + 4 + length]))
                data = data[head_end + 4 + length:]
                continue
        more = sock.recv(65536)
        assert more, f"closed after {len(replies)} of {n} replies"
        data += more
    assert data == b""
    return replies


def test_typing_connections_keep_their_requests_in_order_and_still_stop(server):
    # A connection that types into a tab is served from the tab's own loop
    # from then on. Two connections opened one after the other land on
    # different loops, so at least one of them moves. Each keystroke comes
    # with two more requests in the same packet: what the connection has
    # read of them must go with it.
    s = server.call("session_connect_local")
    reader = ChannelReader(server, "typing-moves")
    tab = attach(server, s["id"], reader.id)
    socks = [socket.create_connection(("127.0.0.1", server.port), timeout=15) for _ in range(2)]
    for i in range(6):
        sock = socks[i % 2]
        key = {"args": {"tabId": tab, "data": list(f"echo typed-$((40+{i}))\r".encode()), "clientId": "A"}}
        sock.sendall(rpc_request("terminal_write", key) + rpc_request("app_platform") + rpc_request("nope"))
        wrote, platform, unknown = read_replies(sock, 3)
        assert wrote == {"ok": True, "data": None}, wrote
        assert platform["ok"] and unknown["error"]["code"] == "not_found", (platform, unknown)
        reader.wait_for(f"typed-{40 + i}")
    # The stop reaches a connection wherever it has moved: idle, it is
    # closed without a reply, and the server does not wait out its keep-alive.
    server.proc.send_signal(signal.SIGTERM)
    server.proc.wait(timeout=30 if SANITIZED else 8)
    for sock in socks:
        assert sock.recv(1) == b""
        sock.close()


def test_typing_takes_a_tab_back_from_the_assistant(server):
    s = server.call("session_connect_local")
    a = ChannelReader(server, "tk-a")
    tab = attach(server, s["id"], a.id)
    assert server.rpc("ai_takeover_enter", {"args": {"tabId": "nope"}})["error"]["code"] == "not_found"
    assert server.call("ai_takeover_enter", {"args": {"tabId": tab}}) is None
    a.wait_for(re.escape("\x1b[41;37m[AI 正在操作此终端 — 按 Esc 或任意键夺回]\x1b[0m"))
    # Even a refused keystroke (B is no controller) ends the takeover, once.
    assert write(server, tab, "x", client="B")["error"]["code"] == "not_controller"
    end = re.escape("\x1b[43;30m[接管结束: 用户夺回控制权]\x1b[0m")
    a.wait_for(end)
    assert write(server, tab, "echo back-$((2*21))\r")["ok"]
    a.wait_for(r"back-42")
    assert len(re.findall(end.encode(), bytes(a.data))) == 1
    assert "接管结束: 用户夺回控制权" in server.call("terminal_screen_text", {"tabId": tab})
    # Leaving by hand writes the banner even with no takeover running.
    assert server.call("ai_takeover_exit", {"tabId": tab}) is None
    a.wait_for(re.escape("[接管结束: 用户退出]"))
    assert server.call("ai_takeover_exit", {"tabId": "nope", "reason": ""}) is None


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_until_idle(pid, timeout=30):
    """Waits until the process used under a tenth of a CPU over half a second."""
    deadline = time.time() + timeout
    last = cpu_seconds(pid)
    while time.time() < deadline:
        time.sleep(0.5)
        now = cpu_seconds(pid)
        if now - last < 0.05:
            return
        last = now
    raise AssertionError("the server stayed busy")


def succeeded(reply):
    return isinstance(reply, dict) and reply["ok"]


def timed_call(server, cmd, args=None):
    """Runs one command that must succeed; returns its data and the seconds it took."""
    start = time.time()
    data = server.call(cmd, args)
    return data, time.time() - start


# How long a write into a shell waits while the shell takes none of it.
INPUT_LIMIT_S = 30


@pytest.mark.waits
@pytest.mark.parametrize("kind", ["local", "ssh"])
def test_a_write_to_a_shell_that_reads_no_input_ends_at_the_limit_and_the_tab_bounds_what_waits(server, kind,
                                                                                              request):
    sid, _ = shell_session(server, kind, request)
    a = ChannelReader(server, f"unread-{kind}")
    tab = attach(server, sid, a.id)
    assert write(server, tab, "stty raw -echo; echo unread''-ready; sleep 3600\r")["ok"]
    a.wait_for(r"unread-ready")
    # Far past the terminal's buffers, the SSH window and the channel's queue.
    big = json.dumps({"cmd": "terminal_write",
                      "args": {"args": {"tabId": tab, "data": [120] * (10 << 20), "clientId": "A"}}})

    def post():
        return requests.post(server.base + "/rpc", data=big, headers={"Content-Type": "application/json"},
                             timeout=INPUT_LIMIT_S * 4).json()

    quiet = quiet_asset_list(server)
    result = {}

    def first_write():
        start = time.monotonic()
        result["reply"] = post()
        result["took"] = time.monotonic() - start

    writer = threading.Thread(target=first_write)
    writer.start()
    # Well inside the first write's wait: a second one would take the tab's
    # waiting input past its bound, so it is refused at once.
    time.sleep(INPUT_LIMIT_S / 3)
    assert "reply" not in result
    start = time.monotonic()
    second = post()
    refused_in = time.monotonic() - start
    # Once both bodies are read (reading a large JSON body is the front
    # door's own cost), the waiting write costs the others nothing.
    with LoadProbe(server) as probe:
        writer.join()
    reply, took = result["reply"], result["took"]
    print(f"{kind}: the 10 MiB write failed after {took:.1f} s, the second was refused in {refused_in:.2f} s; "
          f"asset_list slowest {probe.slowest:.3f} s over {probe.calls} calls (quiet {quiet:.3f} s)")
    assert not second["ok"] and second["error"]["code"] == "bad_param", second
    assert "将超过 16 MiB 上限" in second["error"]["message"], second
    assert refused_in < INPUT_LIMIT_S / 3, refused_in
    assert not reply["ok"] and reply["error"]["code"] == "timeout", reply
    assert reply["error"]["message"] == f"操作超时: 终端 {INPUT_LIMIT_S} 秒未接收输入，写入已中止（已送达的部分保留）"
    assert INPUT_LIMIT_S <= took < INPUT_LIMIT_S * 2, took
    assert probe.slowest < 1.0, (probe.slowest, quiet)
    # The tab lives on; closing it ends the shell.
    assert server.call("terminal_close_tab", {"tabId": tab}) is None


def test_shell_reading_no_input_stalls_neither_other_commands_nor_the_stop(server):
    s = server.call("session_connect_local")
    a = ChannelReader(server, "stuck-a")
    tab = attach(server, s["id"], a.id)
    assert write(server, tab, "stty raw -echo; echo stuck''-ready; sleep 3600\r")["ok"]
    a.wait_for(r"stuck-ready")

    body = json.dumps({"cmd": "terminal_write",
                       "args": {"args": {"tabId": tab, "data": [120] * 300000, "clientId": "A"}}})
    replies = [None] * 16

    def send(i):
        try:
            r = requests.post(server.base + "/rpc", data=body, headers={"Content-Type": "application/json"},
                              timeout=60)
            replies[i] = r.json()
        except requests.RequestException as e:  # a closed connection is an answer too
            replies[i] = e

    writers = [threading.Thread(target=send, args=(i,), daemon=True) for i in range(16)]
    for t in writers:
        t.start()
    # Taking in 16 large bodies keeps the server busy for a while on a loaded
    # machine (far longer in a sanitizer build); what is measured below is
    # the time once every write waits.
    wait_until_idle(server.proc.pid, timeout=120 if SANITIZED else 30)
    # The shell reads nothing: no write can have gone through (on a slow
    # machine the first may have reached its time limit).
    assert not any(succeeded(r) for r in replies), replies

    # Held writes would hold these for good; the bound only has to tell
    # "answered" from "held" on a loaded machine.
    for cmd in ("asset_list", "vault_status"):
        _, took = timed_call(server, cmd)
        assert took < 10, (cmd, took)
    other = server.call("session_connect_local")
    b = ChannelReader(server, "stuck-b")
    fresh = attach(server, other["id"], b.id)
    assert write(server, fresh, "echo fresh-$((6*7))\r")["ok"]
    b.wait_for(r"fresh-42")
    # A FIFO nobody reads fails the export instead of holding a thread.
    fifo = server.tmp / "export.fifo"
    os.mkfifo(fifo)
    start = time.time()
    bad = server.rpc("terminal_export_log", {"tabId": fresh, "path": str(fifo)})
    assert bad["error"]["code"] == "bad_param" and time.time() - start < 10
    assert not any(succeeded(r) for r in replies), replies

    server.proc.send_signal(signal.SIGTERM)
    server.proc.wait(timeout=30 if SANITIZED else 8)
    for t in writers:
        t.join(timeout=5)
    for r in replies:
        assert isinstance(r, requests.RequestException) or (isinstance(r, dict) and not r["ok"]), r
