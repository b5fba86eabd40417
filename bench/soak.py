"""Soak: what a month of uptime does to one server process, in miniature.
Kind after kind, a few hundred cycles of the work a long-running server
sees, each cycle started and ended as a user would (an SSH session
connected, used and disconnected; a local session or tab opened and
closed; a forward made, used and removed; a MySQL or Redis console opened,
asked and closed; an events socket opened and closed; an assistant job run
to its end against our fake provider). After a warm-up the server's
threads, descriptors and resident memory are sampled after every cycle;
per kind it prints the growth per cycle of each (threads and descriptors
from the first to the last cycle once they have settled; memory as the
slope fitted over the second half of the run). Goal: 0 threads and 0
descriptors per cycle, and a slope under GOAL_RSS_SLOPE bytes per cycle.

A disconnected SSH session stays listed with its tabs, and connecting the
asset again opens a new session: the "ssh session" kind keeps one record
more per cycle, by design (a few hundred bytes of heap each), and one audit
row. The "ssh reconnect" kind does the same work on one listed session
brought back by session_reconnect each cycle (it waits for the
reconnection's first delay, so it is slower): its trend is that of what no
listing keeps.

Usage: PELORIX_BIN=build/pelorix-server /usr/bin/python3 bench/soak.py [cycles per kind, default 300] [kind ...]
(a kind is named by the start of its name, e.g. "ssh" or "ai"; all by default)
Needs root (the sshd of the SSH kinds, as in the end-to-end tests) and the
test peers (mariadb-server, redis-server).
"""
import contextlib
import os
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

import websocket

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from ai_events import Events as JobEvents, use_provider  # noqa: E402
from conftest import Server  # noqa: E402
from fake_provider import FakeProvider, chat_reply  # noqa: E402
from peers import (BYE, DB_PASSWORD, DB_USER, PASSWORD, USER, ChannelReader, attach, echo_server,  # noqa: E402
                   exchange, insert_asset, run_mariadb, run_redis, run_sshd, write)

# A smoke run (bench/run BENCH_SMOKE=1) only shows that each kind runs.
WARM_UP = 2 if os.environ.get("BENCH_SMOKE") == "1" else 20
GOAL_RSS_SLOPE = 300  # bytes per cycle
SETTLE_S = 5


def sample(pid):
    """(threads, descriptors, resident bytes) of the process now."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return (int(fields["Threads"]), len(os.listdir(f"/proc/{pid}/fd")), int(fields["VmRSS"].split()[0]) * 1024)


def database_bytes(server):
    """The logical size of the server's database: SQLite's page cache, up to
    2000 KiB per pooled connection, grows with it, so a kind whose every
    cycle adds rows shows that growth until the caches are full."""
    db = sqlite3.connect(f"file:{server.data_dir / 'data.db'}?mode=ro", uri=True)
    try:
        return db.execute("PRAGMA page_count").fetchone()[0] * db.execute("PRAGMA page_size").fetchone()[0]
    finally:
        db.close()


def settled(pid, ceiling):
    """The sample once threads and descriptors are at most `ceiling`'s, or
    the last one after SETTLE_S: what a cycle ended goes a moment after its
    reply."""
    deadline = time.time() + SETTLE_S
    while True:
        now = sample(pid)
        if (now[0] <= ceiling[0] and now[1] <= ceiling[1]) or time.time() > deadline:
            return now
        time.sleep(0.05)


def slope(ys):
    """Least-squares slope of ys over their index."""
    n = len(ys)
    mx, my = (n - 1) / 2, sum(ys) / n
    return sum((i - mx) * (y - my) for i, y in enumerate(ys)) / sum((i - mx) ** 2 for i in range(n))


def soak(server, name, cycle, cycles):
    pid = server.proc.pid
    for i in range(WARM_UP):
        cycle(i)
    start = settled(pid, sample(pid))
    db_start = database_bytes(server)
    rss = []
    t0 = time.perf_counter()
    for i in range(cycles):
        cycle(WARM_UP + i)
        rss.append(sample(pid)[2])
    took = time.perf_counter() - t0
    end = settled(pid, start)
    threads = (end[0] - start[0]) / cycles
    fds = (end[1] - start[1]) / cycles
    rss_slope = slope(rss[len(rss) // 2:])
    db_growth = (database_bytes(server) - db_start) / cycles
    met = threads <= 0 and fds <= 0 and rss_slope < GOAL_RSS_SLOPE
    print(f"{name:<16} {cycles:>5} cycles {took / cycles * 1000:7.1f} ms/cycle   threads {threads:+.3f}/cycle   "
          f"descriptors {fds:+.3f}/cycle   RSS {rss_slope:+8.0f} B/cycle over the second half "
          f"({(end[2] - start[2]) / 1024:+.0f} KiB in all; database {db_growth:+.0f} B/cycle)   "
          f"{'goal met' if met else 'GOAL MISSED'}", flush=True)
    return met


def ssh_asset(server, port):
    server.call("vault_init_master", {"password": "master-password-1"})
    cred = server.call("credential_save", {"name": "pw", "kind": "password", "secret": PASSWORD})["id"]
    insert_asset(server, "ASSET-SOAK", host="127.0.0.1", port=port, username=USER, auth_kind="password",
                 cred_id=cred, options_json='{"autoAcceptUnknownHost":true}')


def connect_ssh(server):
    return server.call("session_connect", {"args": {"assetId": "ASSET-SOAK"}})["id"]


def kinds(server, work, peers):
    """(name, cycle) of every kind, in the order they run."""
    payload = os.urandom(16 << 10)
    local_file = os.path.join(work, "up.bin")
    with open(local_file, "wb") as f:
        f.write(payload)

    def use_ssh(sid, i):
        """The work of one SSH cycle on a connected session, ended by its
        disconnect."""
        reader = ChannelReader(server, f"soak-ssh-{i}")
        tab = attach(server, sid, reader.id)
        assert write(server, tab, f"echo soak-$(({i}+1))\r")["ok"]
        reader.wait_for(rf"soak-{i + 1}\r\n")
        assert server.call("fs_list", {"sessionId": sid, "path": "/"})
        remote = f"/tmp/pelorix-soak-{os.getpid()}.bin"
        assert server.call("fs_upload", {"sessionId": sid, "localPath": local_file, "remotePath": remote}) == len(payload)
        back = os.path.join(work, "down.bin")
        assert server.call("fs_download", {"sessionId": sid, "remotePath": remote, "localPath": back}) == len(payload)
        # The tab is closed, not kept: a disconnected session keeps its tabs
        # by design, and each is a screen and a history of its own.
        assert server.call("terminal_close_tab", {"tabId": tab}) is None
        assert server.call("session_disconnect", {"sessionId": sid}) is None
        reader.ws.close()

    def ssh_cycle(i):
        # Each cycle leaves one more disconnected session listed, by design:
        # connecting the asset again opens a new session.
        use_ssh(connect_ssh(server), i)

    reconnected = {}

    def ssh_reconnect_cycle(i):
        # The same work on one listed session brought back each time: what
        # a cycle costs beyond the record that the kind above keeps.
        if not reconnected:
            reconnected["id"] = connect_ssh(server)
        else:
            sid = reconnected["id"]
            assert server.call("session_reconnect", {"sessionId": sid}) is True
            deadline = time.time() + 30
            while next(x["status"] for x in server.call("session_list") if x["id"] == sid) != "connected":
                assert time.time() < deadline, "the session was never connected again"
                time.sleep(0.01)
        use_ssh(reconnected["id"], i)

    def local_session_cycle(i):
        sid = server.call("session_connect_local")["id"]
        assert server.call("session_disconnect", {"sessionId": sid}) is None

    def local_tab_cycle(i):
        # The one local session, joined again (the local-session kind ends it).
        local_sid = server.call("session_connect_local")["id"]
        reader = ChannelReader(server, f"soak-tab-{i}")
        tab = attach(server, local_sid, reader.id)
        assert write(server, tab, f"echo tab-$(({i}+1))\r")["ok"]
        reader.wait_for(rf"tab-{i + 1}\r\n")
        assert server.call("terminal_close_tab", {"tabId": tab}) is None
        reader.ws.close()

    forward_session = {}

    def forward_cycle(i):
        # One session carries every forward, connected once the SSH kind,
        # which would join it and end it, is done.
        if not forward_session:
            forward_session["id"] = connect_ssh(server)
        fwd = server.call("forward_create", {"sessionId": forward_session["id"], "listenPort": 0, "targetHost": "127.0.0.1",
                                             "targetPort": peers["echo"]})
        line = f"through {i}\n".encode()
        assert exchange(fwd["listenPort"], line) == line + BYE
        assert server.call("forward_remove", {"id": fwd["id"]}) is None

    def mysql_cycle(i):
        conn = server.call("db_connect", {"args": {"inline": {"kind": "mysql", "host": "127.0.0.1",
                                                              "port": peers["mysql"], "username": DB_USER,
                                                              "password": DB_PASSWORD}}})["connId"]
        assert server.call("db_query", {"connId": conn, "sql": f"SELECT {i} AS n"})["rows"]
        server.call("db_disconnect", {"connId": conn})

    def redis_cycle(i):
        conn = server.call("db_connect", {"args": {"inline": {"kind": "redis", "host": "127.0.0.1",
                                                              "port": peers["redis"]}}})["connId"]
        assert server.rpc("redis_command", {"connId": conn, "args": ["SET", f"k{i % 10}", str(i)]})["ok"]
        server.call("db_disconnect", {"connId": conn})

    def subscribers_reach(n):
        deadline = time.time() + 10
        while server.healthz()["eventSubscribers"] != n:
            assert time.time() < deadline, f"events subscribers never {n}"
            time.sleep(0.005)

    def events_cycle(i):
        ws = websocket.create_connection(server.ws_url("/ws/events"), timeout=30)
        subscribers_reach(1)
        ws.close()
        subscribers_reach(0)

    provider = peers["provider"]
    use_provider(server, provider)

    def ai_cycle(i):
        provider.script({"/chat/completions": [chat_reply(f"好的 {i}")]})
        ev = JobEvents(server, f"soak-ai-{i}")
        server.call("ai_chat", {"args": {"scope": {}, "message": "你好"}, "channel": ev.id})
        (done,) = ev.ended()
        assert done["type"] == "done", done
        ev.ws.close()

    return [("ssh session", ssh_cycle), ("ssh reconnect", ssh_reconnect_cycle), ("local session", local_session_cycle),
            ("local tab", local_tab_cycle), ("forward", forward_cycle), ("mysql console", mysql_cycle), ("redis console", redis_cycle),
            ("events socket", events_cycle), ("ai job", ai_cycle)]


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    wanted = sys.argv[2:]
    with contextlib.ExitStack() as stack:
        sshd_port, _ = stack.enter_context(run_sshd())
        mysql_port, _ = stack.enter_context(run_mariadb())
        redis_port = stack.enter_context(run_redis())
        echo_port = stack.enter_context(echo_server())
        provider = FakeProvider()
        stack.callback(provider.stop)
        work = stack.enter_context(tempfile.TemporaryDirectory())
        server = Server(os.path.join(work, "server"))
        stack.callback(server.stop)
        ssh_asset(server, sshd_port)
        peers = {"mysql": mysql_port, "redis": redis_port, "echo": echo_port, "provider": provider}
        chosen = [(name, cycle) for name, cycle in kinds(server, work, peers)
                  if not wanted or any(name.startswith(w) for w in wanted)]
        results = {name: soak(server, name, cycle, cycles) for name, cycle in chosen}
        if "ssh session" in results:
            listed = sum(x["status"] == "disconnected" for x in server.call("session_list"))
            print(f"disconnected sessions listed, by design: {listed}", flush=True)
        print(f"soak: {sum(results.values())} of {len(results)} kinds met the goal")


if __name__ == "__main__":
    main()
