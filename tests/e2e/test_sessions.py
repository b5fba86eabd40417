"""Sessions against the real binary: an SSH asset on a real sshd with a
password from the vault (host-key confirmation, reuse, the audit row), the
built-in local session, the TCP probe, and the workspace layout's revision
guard and its event; a command that hangs holds no other call on its
session.
"""
import concurrent.futures
import json
import os
import shutil
import subprocess
import time

import pytest

from conftest import SANITIZED, STARVED_VPTR_CHECK, free_port
from peers import (PASSWORD, SSHD, USER, Events, FakeDocker, LoadProbe, attach, audit_rows, db, insert_asset, poll,
                   run_sshd, status_kib)


def connect(server, args):
    return server.rpc("session_connect", {"args": args})


def test_ssh_asset_with_vault_password_confirms_key_connects_and_is_reused(server, sshd):
    sshd, _ = sshd
    server.call("vault_init_master", {"password": "master-password-1"})
    cred = server.call("credential_save", {"name": "ssh pw", "kind": "password", "secret": PASSWORD})["id"]
    insert_asset(server, "ASSET-SSH", host="127.0.0.1", port=sshd, username=USER, auth_kind="password", cred_id=cred)

    pending = connect(server, {"assetId": "ASSET-SSH"})
    assert not pending["ok"]
    assert pending["error"]["code"] == "host_key_pending", pending
    detail = pending["error"]["detail"]
    assert detail["host"] == "127.0.0.1" and detail["port"] == sshd
    assert detail["keyType"] == "ssh-ed25519" and detail["fingerprint"].startswith("SHA256:")
    assert server.call("session_list") == []
    assert audit_rows(server) == []

    info = server.call("session_connect", {"args": {"assetId": "ASSET-SSH", "acceptHostKey": True}})
    assert info["status"] == "connected"
    assert info["kind"] == "ssh" and info["assetId"] == "ASSET-SSH" and info["tabs"] == []
    assert sorted(info) == ["assetId", "createdAt", "id", "kind", "name", "status", "tabs"]
    rows = audit_rows(server)
    assert rows == [(info["id"], "ASSET-SSH", "user", json.dumps({"asset": "ASSET-SSH", "kind": "ssh"},
                                                                  separators=(",", ":")))]

    again = server.call("session_connect", {"args": {"assetId": "ASSET-SSH"}})
    assert again["id"] == info["id"]
    assert len(audit_rows(server)) == 1
    assert [s["id"] for s in server.call("session_list")] == [info["id"]]


def test_ssh_asset_with_a_wrong_password_registers_nothing(server, sshd):
    sshd, _ = sshd
    server.call("vault_init_master", {"password": "master-password-1"})
    cred = server.call("credential_save", {"name": "bad", "kind": "password", "secret": "wrong"})["id"]
    insert_asset(server, "ASSET-BAD", host="127.0.0.1", port=sshd, username=USER, auth_kind="password",
                 cred_id=cred, options_json='{"autoAcceptUnknownHost":true}')
    env = connect(server, {"assetId": "ASSET-BAD"})
    assert not env["ok"] and env["error"]["code"] == "ssh", env
    assert server.call("session_list") == []


def test_key_file_asset_reads_its_key_at_connect(server, sshd):
    port, d = sshd
    key = os.path.join(d, "client_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    shutil.copy(key + ".pub", os.path.join(d, "authorized_keys"))
    os.chmod(os.path.join(d, "authorized_keys"), 0o644)
    common = dict(host="127.0.0.1", port=port, username=USER, auth_kind="key",
                  options_json='{"autoAcceptUnknownHost":true}')
    insert_asset(server, "ASSET-KEY", key_path=key, **common)
    insert_asset(server, "ASSET-NOKEY", key_path=os.path.join(d, "missing"), **common)
    insert_asset(server, "ASSET-DIRKEY", key_path=d, **common)
    # Key paths go through the same checks as asset_read_key_file.
    insert_asset(server, "ASSET-PROCKEY", key_path="/proc/self/environ", **common)
    insert_asset(server, "ASSET-DBKEY", key_path=str(server.data_dir / "data.db"), **common)

    assert server.call("session_connect", {"args": {"assetId": "ASSET-KEY"}})["status"] == "connected"
    for asset in ("ASSET-NOKEY", "ASSET-DIRKEY", "ASSET-PROCKEY", "ASSET-DBKEY"):
        env = connect(server, {"assetId": asset})
        assert env["error"]["code"] == "ssh", env
        assert "私钥加载失败" in env["error"]["message"]
    assert "不能读取 /proc、/sys、/dev 下的文件" in connect(server, {"assetId": "ASSET-PROCKEY"})["error"]["message"]
    assert "不能读取服务器的数据库文件" in connect(server, {"assetId": "ASSET-DBKEY"})["error"]["message"]
    assert len(server.call("session_list")) == 1


def test_connect_errors_name_what_is_missing(server):
    cases = [
        ({}, "not_found", "未找到: 资产 "),
        ({"assetId": "NOPE"}, "not_found", "未找到: 资产 NOPE"),
    ]
    for args, code, message in cases:
        env = connect(server, args)
        assert not env["ok"]
        assert (env["error"]["code"], env["error"]["message"]) == (code, message)
    insert_asset(server, "ASSET-DB", kind="mysql")
    env = connect(server, {"assetId": "ASSET-DB"})
    assert env["error"]["message"] == "参数错误: 资产类型 mysql 不支持会话"


def test_local_session_is_the_builtin_asset_and_is_reused(server):
    first = server.call("session_connect_local")
    assert first["kind"] == "local" and first["status"] == "connected"
    assert first["assetId"] == "01J0PELORIXLOCALDEVICE0001" and first["tabs"] == []
    assert server.call("session_connect_local")["id"] == first["id"]
    assert server.call("session_reconnect", {"sessionId": first["id"]}) is False
    env = server.rpc("session_reconnect", {"sessionId": "NOPE"})
    assert env["error"]["code"] == "not_found"


def test_local_session_restores_a_deleted_builtin_asset(server):
    with db(server) as c:
        c.execute("UPDATE asset SET deleted_at = 5, name = '改过的名字' WHERE id = '01J0PELORIXLOCALDEVICE0001'")
    info = server.call("session_connect_local")
    assert info["name"] == "改过的名字"
    with db(server) as c:
        assert c.execute("SELECT deleted_at FROM asset WHERE id = '01J0PELORIXLOCALDEVICE0001'").fetchone() == (None,)


def test_probe_open_and_closed_ports(server):
    assert server.call("session_probe", {"args": {"host": "127.0.0.1", "port": server.port}}) == {"open": True}
    closed = server.call("session_probe", {"args": {"host": "127.0.0.1", "port": free_port(), "timeoutMs": 2000}})
    assert closed["open"] is False and closed["error"] and closed["error"] != "timeout"
    bad = server.rpc("session_probe", {"args": {"host": "127.0.0.1", "port": 70000}})
    assert bad["error"]["code"] == "bad_param"


def test_layout_revision_guard_and_changed_event(server):
    assert server.call("layout_get") == {"revision": 0, "updatedAt": 0, "data": None}
    events = server.events_socket(timeout=10)

    saved = server.call("layout_put", {"args": {"data": json.dumps({"panes": [1]}), "revision": 0}})
    assert saved == {"saved": True, "revision": 1, "conflict": False}
    assert json.loads(events.recv()) == {"event": "layout://changed", "payload": {"revision": 1}}

    stale = server.call("layout_put", {"args": {"data": "[]", "revision": 0}})
    assert stale == {"saved": False, "revision": 1, "conflict": True}
    doc = server.call("layout_get")
    assert doc["revision"] == 1 and doc["data"] == {"panes": [1]}

    bad = server.rpc("layout_put", {"args": {"data": "{} x", "revision": 1}})
    assert bad["error"]["code"] == "bad_param" and "布局不是合法 JSON" in bad["error"]["message"]

    server.call("layout_put", {"args": {"data": "2", "revision": 1}})
    assert json.loads(events.recv()) == {"event": "layout://changed", "payload": {"revision": 2}}
    events.close()


def test_a_connect_short_of_descriptors_says_so_and_the_server_goes_on(server, sshd):
    import requests
    import resource

    port, _ = sshd
    server.call("vault_init_master", {"password": "master-password-1"})
    cred = server.call("credential_save", {"name": "pw", "kind": "password", "secret": PASSWORD})["id"]
    insert_asset(server, "ASSET-FD", host="127.0.0.1", port=port, username=USER, auth_kind="password", cred_id=cred,
                 options_json='{"autoAcceptUnknownHost":true}')
    # One connection kept alive: the requests below need no new descriptor
    # on the server's side to reach it.
    http = requests.Session()

    def rpc(cmd, args):
        return http.post(server.base + "/rpc", json={"cmd": cmd, "args": args}, timeout=30).json()

    sid = rpc("session_connect", {"args": {"assetId": "ASSET-FD"}})["data"]["id"]
    assert rpc("session_disconnect", {"sessionId": sid})["ok"]
    pid = server.proc.pid
    limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    if SANITIZED:
        server.tolerate(STARVED_VPTR_CHECK)
    short = None
    try:
        # A connect needs a few descriptors: with room for fewer it must
        # fail saying why, whichever of them is the one missing.
        for room in range(0, 4):
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (len(os.listdir(f"/proc/{pid}/fd")) + room, limits[1]))
            env = rpc("session_connect", {"args": {"assetId": "ASSET-FD"}})
            if env["ok"]:
                rpc("session_disconnect", {"sessionId": env["data"]["id"]})
            elif "文件描述符紧张" in env["error"]["message"]:
                short = env["error"]
                break
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
    assert short and short["code"] == "ssh" and short["message"].startswith("SSH 错误: 文件描述符紧张，无法建立 SSH 连接"), short
    # The step that ran short, from the SSH layer; the session's own line
    # for the failed connect may follow it, a warning too.
    logged = [line for line in server.wait_log("文件描述符紧张，SSH 连接失败").splitlines() if "文件描述符紧张" in line]
    assert any(" warning ssh: 文件描述符紧张，SSH 连接失败" in line for line in logged), logged
    assert all(" warning " in line for line in logged), logged
    assert server.healthz()["ok"] is True
    again = server.call("session_connect", {"args": {"assetId": "ASSET-FD"}})
    assert again["status"] == "connected"


def test_a_hanging_command_holds_no_other_call_on_its_session(make_server):
    """While `docker ps` hangs on a session, a new tab, its first file listing
    and a second command there take no longer than on a quiet session."""
    if os.geteuid() != 0 or not os.path.exists(SSHD):
        pytest.skip("needs root and openssh-server")
    fake = FakeDocker()
    server = make_server()
    pool = concurrent.futures.ThreadPoolExecutor(4)
    try:
        with run_sshd(f"SetEnv PATH={fake.dir}:/usr/bin:/bin\n") as (port, _):
            server.call("vault_init_master", {"password": "master-password-1"})
            cred = server.call("credential_save", {"name": "pw", "kind": "password", "secret": PASSWORD})["id"]
            sids = []
            for asset in ("ASSET-QUIET", "ASSET-HANG"):
                insert_asset(server, asset, host="127.0.0.1", port=port, username=USER, auth_kind="password",
                             cred_id=cred, options_json='{"autoAcceptUnknownHost":true}')
                sids.append(server.call("session_connect", {"args": {"assetId": asset}})["id"])
            quiet_sid, sid = sids
            fake.can("images", out="")

            def timed_calls(session, tag):
                """Seconds each of the three calls took, all three begun at once."""
                def timed(call):
                    start = time.monotonic()
                    call()
                    return time.monotonic() - start
                calls = {"tab": lambda: attach(server, session, f"tab-{tag}"),
                         "fs_list": lambda: server.call("fs_list", {"sessionId": session, "path": "/"}),
                         "exec": lambda: server.call("docker_images", {"sessionId": session})}
                running = {name: pool.submit(timed, call) for name, call in calls.items()}
                return {name: f.result(timeout=120) for name, f in running.items()}

            with LoadProbe(server, call_pause=0.02) as quiet:
                quiet_took = timed_calls(quiet_sid, "quiet")
                time.sleep(0.5)

            open(os.path.join(fake.dir, "ps.hang"), "w").close()
            hanging = pool.submit(server.rpc, "docker_ps", {"sessionId": sid})
            pid_file = os.path.join(fake.dir, "ps.pid")
            poll(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file) > 0)
            with LoadProbe(server, call_pause=0.02) as during:
                took = timed_calls(sid, "busy")
                time.sleep(0.5)
            still_hanging = not hanging.done()
            os.kill(int(open(pid_file).read()), 9)
            hanging.result(timeout=30)
    finally:
        pool.shutdown()
        shutil.rmtree(fake.dir, ignore_errors=True)
    assert still_hanging
    for name, seconds in took.items():
        assert seconds < quiet_took[name] + 1, (name, seconds, quiet_took)
    assert during.slowest < quiet.slowest + 1, (during.slowest, quiet.slowest)


def key_assets(server, port, d, count, **options):
    """`count` SSH assets A0… on the sshd at `port` (run_sshd's `d`), by key."""
    key = os.path.join(d, "client_ed25519")
    if not os.path.exists(key):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        shutil.copy(key + ".pub", os.path.join(d, "authorized_keys"))
    opts = json.dumps({"autoAcceptUnknownHost": True, **options})
    for i in range(count):
        insert_asset(server, f"A{i}", host="127.0.0.1", port=port, username=USER, auth_kind="key", key_path=key,
                     options_json=opts)
    return [f"A{i}" for i in range(count)]


def test_disconnect_of_a_session_already_off_line_closes_its_tabs_and_removes_it(server, sshd):
    port, d = sshd
    key_assets(server, port, d, 1)
    insert_asset(server, "A-FAILS", host="127.0.0.1", port=port, username=USER, auth_kind="key",
                 key_path=os.path.join(d, "client_ed25519"),
                 options_json='{"autoAcceptUnknownHost":true,"reconnectMax":0}')
    events = Events(server)
    first = server.call("session_connect", {"args": {"assetId": "A0"}})["id"]
    attach(server, first, "tab-1")
    tab = server.call("session_list")[0]["tabs"][0]

    # Connected: it goes off line and stays listed with its tab.
    assert server.call("session_disconnect", {"sessionId": first}) is None
    listed = server.call("session_list")
    assert [(s["id"], s["status"], s["tabs"]) for s in listed] == [(first, "disconnected", [tab])]
    # Off line: its tab closes and it leaves the list.
    assert server.call("session_disconnect", {"sessionId": first}) is None
    assert server.call("session_list") == []
    events.wait_for("terminal://control", lambda p: p["tabId"] == tab and p["exited"])
    assert server.rpc("terminal_close_tab", {"tabId": tab})["error"]["code"] == "not_found"
    assert server.rpc("session_disconnect", {"sessionId": first})["error"]["code"] == "not_found"

    # Failed (its reconnection attempts used up): removed the same way.
    failed = server.call("session_connect", {"args": {"assetId": "A-FAILS"}})["id"]
    assert server.call("session_reconnect", {"sessionId": failed}) is True
    poll(lambda: server.call("session_list")[0]["status"] == "failed")
    assert server.call("session_disconnect", {"sessionId": failed}) is None
    assert server.call("session_list") == []
    assert len([e for e in events.items if e["event"] == "session://status"
                and e["payload"]["status"] == "disconnected"]) >= 3


def rss_kib(server):
    return status_kib(server.proc.pid, "VmRSS")


def test_a_thousand_sessions_connected_and_removed_cost_nothing(lean_server):
    """1,000 connect/disconnect cycles (four clients, each on an asset of its
    own, so every connect opens a new session) leave as many sessions off
    line; removing each leaves none, and the server's memory back where it
    was after its first few connects."""
    if os.geteuid() != 0 or not os.path.exists(SSHD):
        pytest.skip("needs root and openssh-server")
    server, workers, rounds = lean_server, 4, 250
    with run_sshd() as (port, d):
        assets = key_assets(server, port, d, workers)

        def cycles(asset, n):
            for _ in range(n):
                sid = server.call("session_connect", {"args": {"assetId": asset}})["id"]
                server.call("session_disconnect", {"sessionId": sid})

        pool = concurrent.futures.ThreadPoolExecutor(workers)

        def run_cycles(n):
            for f in [pool.submit(cycles, a, n) for a in assets]:
                f.result(timeout=600)

        def remove_all():
            for s in server.call("session_list"):
                server.call("session_disconnect", {"sessionId": s["id"]})

        # The first connects start what every later one reuses (the SSH
        # and crypto libraries, the threads' heaps).
        run_cycles(5)
        remove_all()
        with LoadProbe(server, call_pause=0.02) as quiet:
            time.sleep(1)
        start = rss_kib(server)
        with LoadProbe(server, call_pause=0.02) as during:
            run_cycles(rounds)
        listed = server.call("session_list")
        assert len(listed) == workers * rounds and {s["status"] for s in listed} == {"disconnected"}
        remove_all()
        assert server.call("session_list") == []
        grown = rss_kib(server) - start
    print(f"RSS after {workers * rounds} sessions came and went: {grown:+} KiB")
    assert grown < 5 * 1024, grown
    assert during.slowest < quiet.slowest + 1, (during.slowest, quiet.slowest)


def test_listing_thousands_of_sessions_keeps_nothing(lean_server):
    """300 listings of 2,000 sessions on a browser's kept-alive connection
    grow the server's memory by under 5 MB, and an unrelated client's calls
    meanwhile take what they take on a quiet server. Listings on new
    connections (each served by some connection loop) leave at most one
    listing's room in each thread heap, once: the heaps keep freed memory
    at their top for the next large reply (see main.cpp)."""
    import requests

    server, count = lean_server, 2000
    with db(server) as c:
        c.executemany("INSERT INTO asset (id, kind, name, options_json, created_at, updated_at) "
                      "VALUES (?, 'local', ?, '{}', 1, 1)", [(f"L{i:05d}", f"本机 {i}") for i in range(count)])
    pool = concurrent.futures.ThreadPoolExecutor(8)
    list(pool.map(lambda i: server.call("session_connect", {"args": {"assetId": f"L{i:05d}"}}), range(count)))
    # The sessions stay; the unrelated client's asset_list lists none of their assets.
    with db(server) as c:
        c.execute("UPDATE asset SET deleted_at = 2 WHERE kind = 'local' AND id LIKE 'L%'")
    browser = requests.Session()

    def listings(call, n=300):
        before = rss_kib(server)
        for _ in range(n):
            listed = call()
        assert len(listed) == count and listed[0]["tabs"] == []
        return rss_kib(server) - before

    with LoadProbe(server, call_pause=0.02) as quiet:
        time.sleep(1)
    with LoadProbe(server, call_pause=0.02) as during:
        kept_alive = listings(lambda: browser.post(server.base + "/rpc", json={"cmd": "session_list"},
                                                   timeout=60).json()["data"])
    reply = len(browser.post(server.base + "/rpc", json={"cmd": "session_list"}, timeout=60).content)
    first_visits = listings(lambda: server.call("session_list"))
    again = listings(lambda: server.call("session_list"))
    print(f"RSS after 300 listings of {count} sessions ({reply} bytes each): {kept_alive:+} KiB on one connection, "
          f"{first_visits:+} KiB and then {again:+} KiB on new connections")
    assert kept_alive < 5 * 1024, kept_alive
    assert first_visits < (os.cpu_count() * reply * 3 // 2) // 1024 + 1024, first_visits
    assert again < 1024, again
    assert during.slowest < quiet.slowest + 1, (during.slowest, quiet.slowest)
