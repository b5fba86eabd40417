"""Port forwards end to end: the real binary, a real sshd and small loopback
peers (an echo server that answers the end of its input, an HTTP server).
A local forward carries bytes and each side's end; a SOCKS forward serves
curl and answers bad requests with their reply codes; removing a forward
closes its port; a refused target, a lost session and the hosting platform
are refused as the commands promise.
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

from conftest import free_port
from test_sessions import USER, insert_asset, sshd  # noqa: F401 (fixture)

BYE = b"<bye>"


@contextlib.contextmanager
def echo_server():
    """Echoes every byte; once the client's side ends, sends BYE and closes.
    Yields its port."""
    lsock = socket.create_server(("127.0.0.1", 0))
    port = lsock.getsockname()[1]

    def serve(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)
            conn.sendall(BYE)

    def accept():
        while True:
            try:
                conn, _ = lsock.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    try:
        yield port
    finally:
        lsock.close()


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
def ssh_session(make_server, sshd):  # noqa: F811 (fixture)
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


def recv_all(sock, timeout=20):
    sock.settimeout(timeout)
    out = bytearray()
    while chunk := sock.recv(65536):
        out += chunk
    return bytes(out)


def exchange(port, payload, timeout=20):
    """Sends payload (from a thread, so both directions flow at once), ends
    the sending side and returns everything received up to the end."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        def send():
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
        t = threading.Thread(target=send)
        t.start()
        got = recv_all(s, timeout)
        t.join()
        return got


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

        # 4 MiB each way: more than any window or queue on the path holds.
        payload = os.urandom(4 << 20)
        assert exchange(info["listenPort"], payload) == payload + BYE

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
                except ConnectionRefusedError:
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
