"""WinRM sessions end to end against our fake WS-Management endpoint (NTLM
with sealing on plain HTTP): connecting a winrm asset, line-mode tabs
(banner, echo, output, prompt), the tracked directory and the refusals.
"""
from peers import CLEAR, ChannelReader, attach, winrm_session, write


def test_line_tab_runs_lines_and_tracks_the_directory(server, endpoint):
    sid = winrm_session(server, endpoint)
    assert server.call("session_cwd", {"sessionId": sid}) == "C:\\"
    endpoint.set_rules([
        {"match": "cd D:", "stdout": "\r\n<<PELORIX_CWD>>D:\\work<<EOF>>\r\n"},
        {"match": "Get-Date", "stdout": "today\r\n", "stderr": "warn", "exit": 1},
    ])
    ch = ChannelReader(server, "win-a")
    tab = server.call("session_open_line_tab", {"sessionId": sid, "cols": 80, "rows": 24, "channel": ch.id,
                                                "clientId": "A"})
    banner = "[Pelorix] WinRM 非交互模式（每条命令新 shell，不支持 vim/top）"
    screen = server.call("terminal_screen_text", {"tabId": tab})
    assert screen.splitlines()[:2] == [banner, "PS>"] or screen.splitlines()[:2] == [banner, "PS> "]

    assert server.call("session_line_exec", {"tabId": tab, "line": "cd D:\\work"}) is None
    assert server.call("session_cwd", {"sessionId": sid}) == "D:\\work"
    assert server.call("session_line_exec", {"tabId": tab, "line": "Get-Date"}) is None
    ch.wait_for(r"Get-Date\r\ntoday\r\nwarn\nPS> ")
    # The attach sent only the screen clear; the banner is not sent, it is in the replay.
    assert bytes(ch.data).startswith(CLEAR + "cd D:\\work\r\n".encode())
    scripts = endpoint.scripts()
    assert "Set-Location -LiteralPath 'D:\\work' 2>$null; Get-Date;" in scripts[-1]

    refused = write(server, tab, "dir\r")
    assert refused["error"]["code"] == "unsupported" and "该会话不支持直接写入" in refused["error"]["message"]

    # terminal_attach on a WinRM session opens a line tab too.
    b = ChannelReader(server, "win-b")
    tab2 = attach(server, sid, b.id)
    assert "PS>" in server.call("terminal_screen_text", {"tabId": tab2})

    # A line whose command fails shows the error and a new prompt.
    endpoint.stop()
    assert server.call("session_line_exec", {"tabId": tab, "line": "Get-Date"}) is None
    ch.wait_for(r"\[错误\] WinRM 错误: 执行失败: [^\n]+\nPS> $".encode())


def test_line_tab_refusals(server, endpoint):
    local = server.call("session_connect_local")["id"]
    bad = server.rpc("session_open_line_tab", {"sessionId": local, "cols": 80, "rows": 24, "channel": "x"})
    assert bad["error"]["code"] == "bad_param" and "该会话不是 WinRM" in bad["error"]["message"], bad
    missing = server.rpc("session_line_exec", {"tabId": "NOPE", "line": "x"})
    assert missing["error"]["code"] == "not_found" and "终端标签 NOPE" in missing["error"]["message"]
    assert server.call("session_cwd", {"sessionId": local}) is None


def test_file_commands_on_a_winrm_session(server, endpoint):
    import base64
    sid = winrm_session(server, endpoint)
    endpoint.set_rules([
        {"match": "Get-ChildItem", "stdout": '{"n":"a.txt","d":false,"l":3,"m":"2024-01-02T03:04:05Z"}'
                                             "\r\n<<PELORIX_CWD>>C:\\data<<EOF>>"},
        {"match": "ReadAllBytes", "stdout": base64.b64encode(b"abc").decode() + "\r\n"},
        {"match": "WriteAllBytes", "stdout": ""},
        {"match": "Get-FileHash", "stdout": "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD\r\n"},
    ])
    listed = server.call("fs_list", {"sessionId": sid, "path": "C:\\data"})
    assert [(e["name"], e["path"], e["kind"], e["size"]) for e in listed] == [("a.txt", "C:\\data\\a.txt", "file", 3)]
    got = server.call("fs_read", {"sessionId": sid, "path": "C:\\data\\a.txt"})
    assert base64.b64decode(got["contentBase64"]) == b"abc"
    assert server.call("fs_checksum", {"sessionId": sid, "path": "C:\\data\\a.txt"}).startswith("ba7816bf")
    ok = {"sessionId": sid, "path": "C:\\data\\O'Neil.txt", "contentBase64": base64.b64encode(b"x" * 49152).decode()}
    assert server.call("fs_write", {"args": ok}) is None
    assert "WriteAllBytes('C:\\data\\O''Neil.txt'" in endpoint.scripts()[-1]
    sent = len(endpoint.scripts())
    big = dict(ok, contentBase64=base64.b64encode(b"x" * 49153).decode())
    env = server.rpc("fs_write", {"args": big})
    assert env["error"]["code"] == "bad_param" and "WinRM 写入上限 49152 字节，当前 49153" in env["error"]["message"]
    chmod = server.rpc("fs_chmod", {"sessionId": sid, "path": "C:\\data\\a.txt", "mode": 420})
    assert chmod["error"]["code"] == "unsupported" and "Windows 目标不支持 chmod" in chmod["error"]["message"]
    assert len(endpoint.scripts()) == sent  # the refused calls sent nothing
