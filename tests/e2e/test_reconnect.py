"""A session whose link drops, against a real sshd that is killed and
started again on the same port with the same host key: the status moves
disconnected -> reconnecting -> connected, the tab gets the notice and a
working new shell, and once sshd stays down past the asset's reconnectMax
the status is failed, for every later flow too; a recording of the tab
goes on in the new shell. Also terminal recording: the shell's bytes go to
a private file whose size the stop replies.
"""
import os
import re
import stat
import time

from peers import (ChannelReader, Events, LoadProbe, PASSWORD, USER, attach, db, insert_asset, kill_tree, quiet_asset_list,
                   restart_sshd, write)


NOTICE = "\r\n\x1b[33m[Pelorix] 已重新连接\x1b[0m\r\n".encode()


def statuses(events, session_id):
    return [(e["payload"]["status"], e["payload"]["error"]) for e in list(events.items)
            if e.get("event") == "session://status" and e["payload"]["sessionId"] == session_id]


def test_lost_link_reconnects_the_tab_then_fails_once_attempts_are_used_up(server, sshd):
    port, d = sshd
    server.call("vault_init_master", {"password": "master-password-1"})
    cred = server.call("credential_save", {"name": "pw", "kind": "password", "secret": PASSWORD})["id"]
    insert_asset(server, "ASSET-RC", host="127.0.0.1", port=port, username=USER, auth_kind="password",
                 cred_id=cred, options_json='{"reconnectMax":2}')
    s = server.call("session_connect", {"args": {"assetId": "ASSET-RC", "acceptHostKey": True}})
    events = Events(server)
    a = ChannelReader(server, "rc-a")
    tab = attach(server, s["id"], a.id)
    assert write(server, tab, "echo first-$((2*3))\r")["ok"]
    a.wait_for(r"first-6\r\n")
    # The tab's recording outlives its shell: it goes on in the new one.
    record = server.tmp / "across.log"
    assert server.call("terminal_record_start", {"tabId": tab, "path": str(record)}) is None
    assert write(server, tab, "echo before-$((2*2))\r")["ok"]
    a.wait_for(r"before-4\r\n")

    quiet = quiet_asset_list(server)
    mark = len(events.items)
    # Up again before the first attempt, 1 s after the loss; the accepted
    # key stays valid since the host key file is the same.
    again = None
    try:
        with LoadProbe(server) as probe:
            again = restart_sshd(d, port)
            events.wait_for("session://status", lambda p: p["sessionId"] == s["id"] and p["status"] == "connected")
        assert probe.slowest < 1.0, (probe.slowest, quiet)
        assert statuses(events, s["id"]) == [("disconnected", None), ("reconnecting", None), ("connected", None)]
        a.wait_for(re.escape(NOTICE))
        events.wait_for("terminal://exit", lambda p: p["tabId"] == tab, after=mark)
        events.wait_for("terminal://control", lambda p: p["tabId"] == tab and not p["exited"], after=mark)
        assert write(server, tab, "echo again-$((3*3))\r")["ok"]
        a.wait_for(r"again-9\r\n")
        server.wait_log("重连成功")
        recorded = server.call("terminal_record_stop", {"tabId": tab})
        data = record.read_bytes()
        assert recorded == len(data), (recorded, len(data))
        # Both shells' bytes, and not the server's own notice.
        assert re.search(rb"before-4\r\n(.|\n)*again-9\r\n", data) and NOTICE not in data, data

        # The new shell's end runs the watch again; now sshd stays down:
        # attempts after 1 s and 2 s fail, and the count is used up.
        kill_tree(again.pid)
        events.wait_for("session://status", lambda p: p["sessionId"] == s["id"] and p["status"] == "failed")
        assert statuses(events, s["id"])[3:] == [("disconnected", None), ("reconnecting", None),
                                                  ("failed", "重连次数用尽")]
        assert [x["status"] for x in server.call("session_list") if x["id"] == s["id"]] == ["failed"]

        # The count outlives the flow: a flow asked for by hand fails without
        # an attempt (a fresh count would make two, after 1 s and 2 s).
        before = server.wait_log("未重连")
        attempts, declined = before.count("尝试重连"), before.count("未重连")
        assert server.call("session_reconnect", {"sessionId": s["id"]}) is True
        deadline = time.time() + 15
        while len(statuses(events, s["id"])) < 8 and time.time() < deadline:
            time.sleep(0.02)
        assert statuses(events, s["id"])[6:] == [("reconnecting", None), ("failed", "重连次数用尽")]
        # The log is written in order: the flow's attempts would come first.
        log = server.wait_log("未重连", count=declined + 1)
        assert log.count("尝试重连") == attempts and log.count("重连失败") >= 2
    finally:
        if again:
            again.kill()
            again.wait()


def test_a_recording_replaced_or_ended_with_its_tab_completes_its_row(server):
    s = server.call("session_connect_local")
    a = ChannelReader(server, "rec-rows")
    tab = attach(server, s["id"], a.id)
    first, second = server.tmp / "first.log", server.tmp / "second.log"
    assert server.call("terminal_record_start", {"tabId": tab, "path": str(first)}) is None
    assert write(server, tab, "echo one-$((1+1))\r")["ok"]
    a.wait_for(r"one-2\r\n")
    assert server.call("terminal_record_start", {"tabId": tab, "path": str(second)}) is None
    assert write(server, tab, "echo two-$((2+1))\r")["ok"]
    a.wait_for(r"two-3\r\n")
    assert server.call("terminal_close_tab", {"tabId": tab}) is None

    # Neither end is waited for by a request: the rows follow a moment later.
    deadline = time.time() + 10
    while True:
        with db(server) as c:
            rows = c.execute("SELECT path, bytes, ended_at >= started_at FROM terminal_recording"
                             " ORDER BY started_at, rowid").fetchall()
        if all(done for _, _, done in rows) or time.time() > deadline:
            break
        time.sleep(0.05)
    assert rows == [(str(first), first.stat().st_size, 1), (str(second), second.stat().st_size, 1)]
    assert b"one-2" in first.read_bytes() and b"two-3" in second.read_bytes()
    assert b"two-3" not in first.read_bytes()


def test_recording_keeps_the_shells_bytes_in_a_private_file(server):
    s = server.call("session_connect_local")
    a = ChannelReader(server, "rec-a")
    tab = attach(server, s["id"], a.id)
    assert write(server, tab, "echo ready-$((1+1))\r")["ok"]
    a.wait_for(r"ready-2\r\n")

    path = server.tmp / "rec.log"
    assert server.call("terminal_record_start", {"tabId": tab, "path": str(path)}) is None
    assert write(server, tab, "printf 'REC-%s-END\\n' $((6*7))\r")["ok"]
    a.wait_for(r"REC-42-END\r\n")
    # A start that cannot open its file reports it, keeps its row and leaves
    # the running recording alone.
    unopenable = [str(server.tmp / "no" / "dir" / "f"), str(server.tmp / "nul\0byte")]
    for bad_path in unopenable:
        bad = server.rpc("terminal_record_start", {"tabId": tab, "path": bad_path})
        assert bad["error"]["code"] == "io" and bad["error"]["message"].startswith("IO 错误: "), bad
    assert write(server, tab, "echo after-$((2+3))\r")["ok"]
    a.wait_for(r"after-5\r\n")

    n = server.call("terminal_record_stop", {"tabId": tab})
    data = path.read_bytes()
    assert n == len(data) == path.stat().st_size
    assert re.search(rb"REC-42-END\r\n(.|\n)*after-5\r\n", data) and b"ready-2" not in data
    assert data.decode() in server.call("terminal_dump", {"tabId": tab})
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert server.call("terminal_record_stop", {"tabId": tab}) == 0

    with db(server) as c:
        rows = c.execute("SELECT session_id, tab_id, path, bytes, ended_at IS NOT NULL FROM terminal_recording"
                         " ORDER BY started_at, rowid").fetchall()
    assert rows == [(s["id"], tab, str(path), n, 1)] + [(s["id"], tab, p, 0, 0) for p in unopenable]
    missing = server.rpc("terminal_record_start", {"tabId": "NOPE", "path": str(path)})
    assert missing["error"]["code"] == "not_found"


def threads_and_fds(pid):
    with open(f"/proc/{pid}/status") as f:
        threads = int(next(line for line in f if line.startswith("Threads:")).split()[1])
    return threads, len(os.listdir(f"/proc/{pid}/fd"))


def settles_at(pid, limit, timeout=10):
    """The server's (threads, descriptors) once both are within `limit`, or
    what they are when the time is up: a connection's thread and socket go
    a moment after its disconnect has replied."""
    deadline = time.time() + timeout
    while True:
        now = threads_and_fds(pid)
        if (now[0] <= limit[0] and now[1] <= limit[1]) or time.time() > deadline:
            return now
        time.sleep(0.05)


def test_disconnected_sessions_hold_no_thread_or_descriptor_and_reconnect_on_request(server, sshd):
    port, _ = sshd
    server.call("vault_init_master", {"password": "master-password-1"})
    cred = server.call("credential_save", {"name": "pw", "kind": "password", "secret": PASSWORD})["id"]
    insert_asset(server, "ASSET-CY", host="127.0.0.1", port=port, username=USER, auth_kind="password", cred_id=cred)
    pid = server.proc.pid

    def cycle(i):
        s = server.call("session_connect", {"args": {"assetId": "ASSET-CY", "acceptHostKey": True}})
        reader = ChannelReader(server, f"cy-{i}")
        tab = attach(server, s["id"], reader.id)
        assert write(server, tab, f"echo cycle-$(({i}*7))\r")["ok"]
        reader.wait_for(rf"cycle-{i * 7}\r\n")
        assert any(e["name"] == "home" for e in server.call("fs_list", {"sessionId": s["id"], "path": "/"}))
        assert server.call("session_disconnect", {"sessionId": s["id"]}) is None
        reader.ws.close()
        return s["id"], tab

    # Each connection loop sets up its reactor on its first connection: a
    # round of requests over every loop comes first.
    for _ in range(4 * os.cpu_count()):
        server.call("app_info")
    first = cycle(0)
    time.sleep(0.5)
    base = threads_and_fds(pid)
    cycles = [first] + [cycle(i) for i in range(1, 30)]
    after = settles_at(pid, (base[0] + 2, base[1] + 2))
    assert after[0] <= base[0] + 2 and after[1] <= base[1] + 2, (base, after)

    listed = {x["id"]: x for x in server.call("session_list")}
    assert [listed[sid]["status"] for sid, _ in cycles] == ["disconnected"] * 30
    assert all(listed[sid]["tabs"] == [tab] for sid, tab in cycles)
    # A tab of a session off line keeps saying why it takes no input.
    server.call("terminal_claim", {"tabId": cycles[0][1], "clientId": "A"})
    refused = write(server, cycles[0][1], "echo x\r")
    assert refused["error"]["code"] == "ssh" and "连接已断开" in refused["error"]["message"], refused
    offline = server.rpc("fs_list", {"sessionId": cycles[0][0], "path": "/"})
    assert offline["error"]["code"] == "disconnected" and "SSH 连接已关闭" in offline["error"]["message"], offline

    sid, tab = cycles[-1]
    events = Events(server)
    assert server.call("session_reconnect", {"sessionId": sid}) is True
    events.wait_for("session://status", lambda p: p["sessionId"] == sid and p["status"] == "connected")
    back = ChannelReader(server, "cy-back")
    server.call("terminal_attach_tab", {"tabId": tab, "channel": back.id, "clientId": "A"})
    server.call("terminal_claim", {"tabId": tab, "clientId": "A"})
    events.wait_for("terminal://control", lambda p: p["tabId"] == tab and not p["exited"])
    assert write(server, tab, "echo back-$((6*7))\r")["ok"]
    back.wait_for(r"back-42\r\n")
    assert server.call("fs_list", {"sessionId": sid, "path": "/"})
