"""Port forwards end to end: the real binary, a real sshd and small loopback
peers (an echo server that answers the end of its input, an HTTP server,
hostile targets that never answer or close at once). A local forward
carries bytes and each side's end; a SOCKS forward serves curl and answers
bad requests with their reply codes; removing a forward closes its port; a
refused target, a lost session and the hosting platform are refused as the
commands promise; a target that hangs costs only its own connection.
"""
import contextlib
import functools
import http.server
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

from conftest import SANITIZED, free_port, within
from peers import BYE, ChannelReader, USER, attach, echo_server, exchange, insert_asset, poll, recv_all, write


@contextlib.contextmanager
def http_server(root):
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(root))
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    try:
        yield httpd.server_address[1]
    finally:
        httpd.shutdown()
        httpd.server_close()


@pytest.fixture
def ssh_session(make_server, sshd):
    """A server logging at debug with one connected SSH session; yields
    (server, session id)."""
    port, d = sshd
    key = os.path.join(d, "client_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    shutil.copy(key + ".pub", os.path.join(d, "authorized_keys"))
    os.chmod(os.path.join(d, "authorized_keys"), 0o644)
    server = make_server(env={"PELORIX_LOG": "debug"})
    insert_asset(server, "FWD-SSH", host="127.0.0.1", port=port, username=USER, auth_kind="key", key_path=key,
                 options_json='{"autoAcceptUnknownHost":true}')
    sid = server.call("session_connect", {"args": {"assetId": "FWD-SSH"}})["id"]
    return server, sid


def closed_port():
    return free_port()  # nothing listens on it once the probe socket is gone


def local_forward(server, sid, target_port, listen_port=0, target_host="127.0.0.1"):
    return server.call("forward_create", {"sessionId": sid, "listenPort": listen_port, "targetHost": target_host,
                                          "targetPort": target_port})


def test_local_forward_carries_bytes_and_each_sides_end(ssh_session):
    server, sid = ssh_session
    with echo_server() as echo:
        info = local_forward(server, sid, echo)
        assert sorted(info) == ["createdAt", "id", "kind", "listenPort", "sessionId", "targetHost", "targetPort"]
        assert (info["kind"], info["sessionId"], info["targetHost"], info["targetPort"]) == ("local", sid,
                                                                                              "127.0.0.1", echo)
        assert info["listenPort"] != 0  # the port the system picked
        assert server.call("forward_list") == [info]

        # 4 MiB each way: more than any window or queue on the path holds,
        # also while the client does not read and every buffer fills.
        payload = os.urandom(4 << 20)
        assert exchange(info["listenPort"], payload) == payload + BYE
        assert exchange(info["listenPort"], payload, pause=1) == payload + BYE

        # Clients at once each get their own channel.
        results = {}
        threads = [threading.Thread(target=lambda i=i: results.__setitem__(
            i, exchange(info["listenPort"], f"client {i}".encode()))) for i in range(5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == {i: f"client {i}".encode() + BYE for i in range(5)}


def test_refused_target_closes_the_client_without_data_and_warns(ssh_session):
    server, sid = ssh_session
    info = local_forward(server, sid, closed_port())
    for n in (1, 2):
        with socket.create_connection(("127.0.0.1", info["listenPort"]), timeout=20) as s:
            assert recv_all(s) == b""
        log = server.wait_log("direct-tcpip 打开失败", n)
    assert "SSH 错误" in log.split("direct-tcpip 打开失败")[-1].splitlines()[0]


def test_socks_forward_carries_curl_to_a_local_http_server(ssh_session, tmp_path):
    server, sid = ssh_session
    (tmp_path / "page.txt").write_bytes(b"through the tunnel\n" * 1000)
    info = server.call("forward_create_socks", {"sessionId": sid, "listenPort": 0})
    assert (info["kind"], info["targetHost"], info["targetPort"]) == ("socks", None, None)
    with http_server(tmp_path) as http:
        for flag, host in (("--socks5-hostname", "localhost"), ("--socks5", "127.0.0.1")):
            out = subprocess.run(["curl", "-sS", "--max-time", "30", flag, f"127.0.0.1:{info['listenPort']}",
                                  f"http://{host}:{http}/page.txt"], capture_output=True, check=True)
            assert out.stdout == b"through the tunnel\n" * 1000, (flag, out.stderr)


def socks_script(port, data, timeout=20):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        return recv_all(s, timeout)


def test_bad_socks_requests_get_their_reply_codes(ssh_session):
    server, sid = ssh_session
    port = server.call("forward_create_socks", {"sessionId": sid, "listenPort": 0})["listenPort"]
    refused = closed_port()
    hello, chosen = b"\x05\x01\x00", b"\x05\x00"

    def reply(code):
        return b"\x05" + bytes([code]) + b"\x00\x01" + bytes(6)

    cases = [
        (b"\x04\x01", b"", "不是 SOCKS5（VER=0x04）"),
        (b"\x05\x01\x02", b"\x05\xff", "客户端不接受无认证方式"),
        (b"\x05\x00", b"\x05\xff", None),
        (hello + b"\x05\x02\x00\x01", chosen + reply(7), "只支持 CONNECT，收到 CMD=0x02"),
        (hello + b"\x05\x01\x00\x05", chosen + reply(8), "不支持的 ATYP=0x05"),
        (hello + b"\x05\x01\x00\x03\x02\xff\xfe", chosen + reply(8), "域名不是合法 UTF-8"),
        (hello + b"\x05\x01\x00\x01\x7f\x00\x00\x01" + refused.to_bytes(2, "big"), chosen + reply(5),
         f"direct-tcpip 127.0.0.1:{refused} 失败: SSH 错误"),
    ]
    for data, answer, logged in cases:
        assert socks_script(port, data) == answer, data
        if logged:
            server.wait_log(logged)
    # A client that leaves after its greeting.
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(hello)
        s.shutdown(socket.SHUT_WR)
        assert recv_all(s) == chosen
    log = server.wait_log("读请求头失败: early eof")
    line = next(ln for ln in log.splitlines() if "客户端不接受无认证方式" in ln)
    assert "socks5 会话结束" in line and "peer=" in line and "127.0.0.1:" in line


def test_remove_closes_the_port_while_open_connections_go_on(ssh_session):
    server, sid = ssh_session
    with echo_server() as echo:
        info = local_forward(server, sid, echo)
        with socket.create_connection(("127.0.0.1", info["listenPort"]), timeout=20) as open_conn:
            open_conn.sendall(b"before")
            assert open_conn.recv(100) == b"before"
            assert server.call("forward_remove", {"id": info["id"]}) is None
            deadline = time.time() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", info["listenPort"]), timeout=2).close()
                except (ConnectionRefusedError, ConnectionResetError):
                    # A reset: the handshake met the listener as it closed.
                    break
                assert time.time() < deadline, "port still accepts after forward_remove"
                time.sleep(0.05)
            open_conn.sendall(b"after")
            assert open_conn.recv(100) == b"after"
            open_conn.shutdown(socket.SHUT_WR)
            assert recv_all(open_conn) == BYE
        assert server.call("forward_list") == []
        assert server.call("forward_remove", {"id": info["id"]}) is None
        assert server.call("forward_remove", {"id": "no-such-forward"}) is None


def test_create_refusals(ssh_session):
    server, sid = ssh_session
    with echo_server() as echo:
        first = local_forward(server, sid, echo)
        taken = first["listenPort"]
        cases = [
            ("forward_create", {"sessionId": sid, "listenPort": taken, "targetHost": "x", "targetPort": 1},
             "bad_param", f"0.0.0.0:{taken} 监听失败: Address already in use"),
            ("forward_create_socks", {"sessionId": sid, "listenPort": taken}, "bad_param", "监听失败"),
            ("forward_create_socks", {"sessionId": "nope", "listenPort": 0}, "not_found", "会话 nope"),
            ("forward_create", {"sessionId": sid, "listenPort": 0, "targetHost": "h"}, "bad_param", "targetPort"),
            ("forward_create_socks", {"sessionId": sid, "listenPort": 70000}, "bad_param", "listenPort"),
        ]
        local = server.call("session_connect_local")["id"]
        cases.append(("forward_create_socks", {"sessionId": local, "listenPort": 0}, "unsupported",
                      "本机就是目标机器，端口转发没有意义"))
        for cmd, args, code, text in cases:
            env = server.rpc(cmd, args)
            assert not env["ok"] and env["error"]["code"] == code and text in env["error"]["message"], (cmd, env)
        assert [f["id"] for f in server.call("forward_list")] == [first["id"]]
        assert exchange(taken, b"still here") == b"still here" + BYE
        # Targets are the SSH server's to judge, not ours.
        odd = local_forward(server, sid, 0, target_host="")
        assert odd["targetHost"] == "" and odd["targetPort"] == 0


def test_forwards_of_a_disconnected_session_fail_each_connection(ssh_session):
    server, sid = ssh_session
    with echo_server() as echo:
        local = local_forward(server, sid, echo)
        socks = server.call("forward_create_socks", {"sessionId": sid, "listenPort": 0})
        assert server.call("session_disconnect", {"sessionId": sid}) is None
        assert len(server.call("forward_list")) == 2
        with socket.create_connection(("127.0.0.1", local["listenPort"]), timeout=20) as s:
            assert recv_all(s) == b""
        server.wait_log("direct-tcpip 打开失败")
        request = b"\x05\x01\x00" + b"\x05\x01\x00\x01\x7f\x00\x00\x01" + echo.to_bytes(2, "big")
        assert socks_script(socks["listenPort"], request) == b"\x05\x00" + b"\x05\x05\x00\x01" + bytes(6)


@pytest.mark.parametrize("value,available,platform", [(None, True, "other"), (" VanTrel ", False, "vantrel"),
                                                      ("vantrel2", True, "other")])
def test_forward_env_and_the_hosting_platform(make_server, value, available, platform):
    env = {} if value is None else {"PELORIX_PLATFORM": value}
    server = make_server(env=env)
    assert server.call("forward_env") == {"available": available, "platform": platform, "listenHost": "0.0.0.0"}
    if available:
        return
    for cmd, args in (("forward_create", {"sessionId": "nope", "listenPort": 0, "targetHost": "h", "targetPort": 1}),
                      ("forward_create_socks", {"sessionId": "nope", "listenPort": 0})):
        env = server.rpc(cmd, args)
        assert env["error"]["code"] == "unsupported", env
        assert env["error"]["message"] == ("不支持的操作: 端口转发在岚舟舟台上暂不可用 —— "
                                           "请改用舟台平台自带的转发功能，或改用 SSH 隧道")
    # Arguments are decoded first.
    assert server.rpc("forward_create_socks", {"sessionId": "nope"})["error"]["code"] == "bad_param"
    assert server.call("forward_list") == []
    assert server.call("forward_remove", {"id": "x"}) is None


def connects_under_way(port):
    """How many TCP connections to the loopback port wait for their
    handshake's answer."""
    out = subprocess.run(["ss", "-Htn", "state", "syn-sent", f"( dport = :{port} )"], capture_output=True,
                         text=True, check=True).stdout
    return len(out.splitlines())


@contextlib.contextmanager
def unanswered_port():
    """A loopback port whose TCP handshake never completes: its listener has
    a backlog of 0, never accepts, and its queue is already full, so every
    further SYN is dropped. Yields the port."""
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(0)
    port = lsock.getsockname()[1]
    fillers = []
    for _ in range(3):
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", port))
        fillers.append(c)
    try:
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=0.5)
        yield port
    finally:
        for c in fillers:
            c.close()
        lsock.close()


def socks_connect(port, target_port):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x01\x7f\x00\x00\x01" + target_port.to_bytes(2, "big"))
    return s


def unrelated_work_seconds(server, sid, tab, reader, echo_port, n):
    """How long the slowest of a few unrelated uses of the session takes: a
    keystroke's echo on its terminal, a round trip through a forward that
    is already relaying, a new forwarded connection (a new channel open)
    and a first file command (an SFTP open)."""
    took = []
    t = time.time()
    assert write(server, tab, f"echo mark$((1000+{n}))\n")["ok"]
    reader.wait_for(f"mark{1000 + n}", timeout=60)
    took.append(time.time() - t)
    t = time.time()
    assert exchange(echo_port, b"ping %d" % n, timeout=60) == b"ping %d" % n + BYE
    took.append(time.time() - t)
    t = time.time()
    assert server.call("fs_list", {"sessionId": sid, "path": "/"})
    took.append(time.time() - t)
    return max(took)


# How long a channel open or a SOCKS handshake may take, seconds.
OPEN_LIMIT = 30


@pytest.mark.waits
def test_a_destination_that_never_answers_costs_only_its_own_connections(ssh_session):
    server, sid = ssh_session
    reader = ChannelReader(server, "hang-tab")
    tab = attach(server, sid, "hang-tab")
    socks_port = server.call("forward_create_socks", {"sessionId": sid, "listenPort": 0})["listenPort"]
    with echo_server() as echo, unanswered_port() as hung:
        echo_port = local_forward(server, sid, echo)["listenPort"]
        hung_local = local_forward(server, sid, hung)["listenPort"]
        quiet = max(unrelated_work_seconds(server, sid, tab, reader, echo_port, i) for i in range(3))

        started = time.time()
        before = connects_under_way(hung)
        hostile = [socks_connect(socks_port, hung) for _ in range(3)]
        hostile += [socket.create_connection(("127.0.0.1", hung_local), timeout=20) for _ in range(3)]
        # A SOCKS client that never sends its greeting.
        silent = socket.create_connection(("127.0.0.1", socks_port), timeout=20)
        # Each open has reached the SSH server once it is trying to connect.
        assert poll(lambda: connects_under_way(hung) >= before + 6, timeout=20)
        busy = max(unrelated_work_seconds(server, sid, tab, reader, echo_port, 10 + i) for i in range(3))
        # Without its own limit a hung open froze the session for 120 s.
        assert busy < max(10 * quiet, 3 if not SANITIZED else 10), (quiet, busy)
        # A new terminal (a new channel open) meanwhile.
        second = ChannelReader(server, "hang-tab-2")
        t = time.time()
        second_tab = attach(server, sid, "hang-tab-2")
        assert write(server, second_tab, "echo second$((40+2))\n")["ok"]
        second.wait_for("second42", timeout=60)
        assert time.time() - t < max(10 * quiet, 5 if not SANITIZED else 15)

        # Each hostile connection fails on its own once the open limit has
        # passed: the SOCKS clients get reply 05, the forwarded ones are closed.
        for s in hostile[:3]:
            assert recv_all(s, timeout=60) == b"\x05\x00" + b"\x05\x05\x00\x01" + bytes(6)
        for s in hostile[3:]:
            assert recv_all(s, timeout=60) == b""
        assert recv_all(silent, timeout=60) == b""
        waited = time.time() - started
        assert OPEN_LIMIT - 5 < waited < within(OPEN_LIMIT), waited
        log = server.wait_log("direct-tcpip 打开失败", 3)
        assert "操作超时: SSH 服务器 30 秒内未应答通道打开" in log
        server.wait_log(f"direct-tcpip 127.0.0.1:{hung} 失败: 操作超时: SSH 服务器 30 秒内未应答通道打开", 3)
        server.wait_log("SOCKS5 握手 30 秒内未完成")
        for s in hostile + [silent]:
            s.close()
        # The session is still whole.
        assert unrelated_work_seconds(server, sid, tab, reader, echo_port, 20) < 20


def test_a_target_that_closes_at_once_gives_every_client_its_end(ssh_session):
    server, sid = ssh_session
    lsock = socket.create_server(("127.0.0.1", 0), backlog=128)
    target = lsock.getsockname()[1]

    def accept_and_close():
        while True:
            try:
                conn, _ = lsock.accept()
            except OSError:
                return
            conn.close()

    threading.Thread(target=accept_and_close, daemon=True).start()
    try:
        port = local_forward(server, sid, target)["listenPort"]
        results = {}

        def client(i):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
                    results[i] = recv_all(s, timeout=20)
            except OSError as e:
                results[i] = repr(e)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == {i: b"" for i in range(40)}
    finally:
        lsock.close()
