"""Docker on the target through its command-line tool, against our fake
`docker` script (tests/fakes/docker) first on PATH: over the local session
(through a temp HOME whose .profile puts it first, since the login shell's
/etc/profile resets PATH) and over a real sshd (through SetEnv PATH in its
configuration: commands there run in a non-login sh). The fake logs each
argv exactly and answers with canned output. Also: the exec and log tabs,
the unattended close of a log tab, a reconnect that leaves container tabs
ended, and WinRM, where the line runs through PowerShell.
"""
import json
import os
import re
import shutil
import time

import pytest

from peers import (ChannelReader, Events, FakeDocker, PS, attach, docker_audit, docker_session, gone, poll, restart_sshd,
                   run_sshd, winrm_session, write)


UNSUPPORTED = "不支持的操作: winrm 会话不支持长驻命令通道（容器日志跟随 / 进容器需要 SSH 或本机会话）"


@pytest.fixture
def fake():
    f = FakeDocker()
    yield f
    shutil.rmtree(f.dir, ignore_errors=True)


@pytest.fixture(params=["local", "ssh"])
def target(request, make_server, fake):
    """(server, session id, fake, sshd dir or None) for each kind of target."""
    env = {"HOME": fake.home, "SHELL": "/bin/sh"}
    server = make_server(env=env)
    if request.param == "local":
        yield server, server.call("session_connect_local")["id"], fake, None
        return
    if os.geteuid() != 0 or not os.path.exists("/usr/sbin/sshd"):
        pytest.skip("needs root and openssh-server")
    with run_sshd(f"SetEnv PATH={fake.dir}:/usr/bin:/bin\n") as (port, d):
        yield server, docker_session(server, port), fake, d


def error_of(env):
    assert not env["ok"], env
    return env["error"]["code"], env["error"]["message"]


IMAGES = ('{"ID":"sha256:1","Repository":"nginx","Tag":"latest","Size":"187MB","CreatedSince":"2 weeks ago"}\n'
          'Notice: something\n')
STATS = '{"Name":"web","CPUPerc":"0.10%"}\n'


def container(cid, name, image, state, status, ports, project):
    return {"id": cid, "name": name, "image": image, "state": state, "status": status, "ports": ports,
            "composeProject": project}


def test_listings_stats_and_inspect(target):
    server, sid, fake, _ = target
    fake.can("ps", out=PS)
    fake.can("images", out=IMAGES)
    fake.can("stats", out=STATS)
    containers = [container("c1", "web", "nginx", "running", "Up 2 hours", "0.0.0.0:80->80/tcp", "shop"),
                  container("c2", "db", "postgres", "exited", "Exited (0) 1 day ago", "", None),
                  container("c3", "job", "busybox", "Running", "Up", "", "")]
    assert server.call("docker_ps", {"sessionId": sid}) == containers
    assert server.call("docker_images", {"sessionId": sid}) == [
        {"id": "sha256:1", "repository": "nginx", "tag": "latest", "size": "187MB", "createdSince": "2 weeks ago"}]
    assert server.call("docker_overview", {"sessionId": sid}) == {
        "containers": containers, "hostStats": {"containersRunning": 1, "containersTotal": 3, "images": 1}}
    assert server.call("docker_stats", {"sessionId": sid}) == STATS
    json_format = ["--format", "{{json .}}"]
    assert fake.take_calls() == [["ps", "-a"] + json_format, ["images"] + json_format,
                                 ["ps", "-a"] + json_format, ["ps", "-a"] + json_format, ["images"] + json_format,
                                 ["stats", "--no-stream"] + json_format]

    # An unknown container: docker prints [] and exits 1, which is an answer.
    assert server.call("docker_inspect", {"sessionId": sid, "containerId": "ghost"}) == []
    odd = "it's a $(name)"
    assert server.call("docker_inspect", {"sessionId": sid, "containerId": odd}) == [
        {"Id": odd, "State": {"Running": True}}]
    assert fake.take_calls() == [["inspect", "ghost"], ["inspect", odd]]
    fake.can("inspect", out="not json\n")
    code, message = error_of(server.rpc("docker_inspect", {"sessionId": sid, "containerId": "web"}))
    assert code == "internal" and message.startswith("内部错误: inspect 解析失败: ")

    fake.can("ps", out="\n", err="  Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n", rc="1")
    assert error_of(server.rpc("docker_ps", {"sessionId": sid})) == (
        "internal", "内部错误: docker 命令失败（1）: Cannot connect to the Docker daemon at unix:///var/run/docker.sock.")
    fake.can("ps", out="")
    assert server.call("docker_ps", {"sessionId": sid}) == []


def test_actions_images_and_container_listing(target):
    server, sid, fake, _ = target
    name = "my 'app'"
    actions = [("start", None, ["start", name]), ("stop", None, ["stop", name]),
               ("restart", None, ["restart", name]), ("pause", None, ["pause", name]),
               ("unpause", None, ["unpause", name]), ("kill", None, ["kill", name]),
               ("remove", None, ["rm", name]), ("rename", "new name", ["rename", name, "new name"])]
    for action, new_name, argv in actions:
        args = {"sessionId": sid, "containerId": name, "action": action}
        if new_name:
            args["newName"] = new_name
        assert server.call("docker_action", {"args": args}) is None, action
        assert fake.take_calls() == [argv], action
    assert docker_audit(server) == [
        (sid, None, "user", json.dumps({"action": a, "container": name}, separators=(",", ":"),
                                       ensure_ascii=False), 0, None)
        for a, _, _ in actions]

    refusals = [
        ({"args": {"sessionId": sid, "containerId": "web", "action": "Start"}},
         ("bad_param", "参数错误: 不支持的动作 Start")),
        ({"args": {"sessionId": sid, "containerId": "web", "action": "remove-all"}},
         ("bad_param", "参数错误: 不支持的动作 remove-all")),
        # The session is looked up before the action is checked.
        ({"args": {"sessionId": "NOPE", "containerId": "web", "action": "Start"}}, ("not_found", "未找到: 会话 NOPE")),
        ({"sessionId": sid, "containerId": "web", "action": "start"}, ("bad_param", None)),
        ({"args": {"sessionId": sid, "containerId": "--privileged", "action": "start"}}, ("bad_param", None)),
    ]
    for args, (code, message) in refusals:
        got = error_of(server.rpc("docker_action", args))
        assert got[0] == code and (message is None or got[1] == message), (args, got)
    code, message = error_of(server.rpc("docker_action", {"sessionId": sid, "containerId": "web", "action": "start"}))
    assert "args" in message
    # docker refuses an empty new name; nothing is audited for a failure.
    code, message = error_of(server.rpc("docker_action", {"args": {"sessionId": sid, "containerId": "web",
                                                                   "action": "rename"}}))
    assert code == "internal" and "Invalid container name" in message
    assert fake.take_calls() == [["rename", "web", ""]]
    assert len(docker_audit(server)) == len(actions)

    assert server.call("docker_image_pull", {"sessionId": sid, "image": "nginx:1.25"}) == (
        "Using default tag: latest\nStatus: Downloaded newer image for nginx:1.25\n")
    assert server.call("docker_image_remove", {"sessionId": sid, "image": "nginx"}) is None
    assert server.call("docker_image_remove", {"sessionId": sid, "image": "nginx", "force": True}) is None
    assert error_of(server.rpc("docker_image_pull", {"sessionId": sid, "image": "-q"}))[0] == "bad_param"
    assert fake.take_calls() == [["pull", "nginx:1.25"], ["rmi", "nginx"], ["rmi", "-f", "nginx"]]

    # The fake's exec runs the container's `sh -c` here, on a real directory.
    d = os.path.join(fake.dir, "it's dir")
    os.mkdir(d)
    for entry in (" lead", ".hidden", "plain"):
        open(os.path.join(d, entry), "w").close()
    names = server.call("docker_container_list_dir", {"sessionId": sid, "containerId": "web", "path": d})
    assert sorted(names) == sorted([".", "..", ".hidden", "lead", "plain"])
    assert fake.take_calls() == [["exec", "web", "sh", "-c", "ls -1a '" + d.replace("'", "'\\''") + "'"]]
    code, message = error_of(server.rpc("docker_container_list_dir",
                                        {"sessionId": sid, "containerId": "web", "path": d + "/missing"}))
    assert code == "internal" and message.startswith("内部错误: docker 命令失败（2）: ls: ") and "missing" in message

    assert error_of(server.rpc("docker_ps", {"sessionId": "NOPE"})) == ("not_found", "未找到: 会话 NOPE")


def tab_info(server, tab):
    return [t for t in server.call("terminal_list") if t["tabId"] == tab]


def test_exec_tab_is_at_least_20_by_5_and_reports_its_exit(target):
    server, sid, fake, _ = target
    events = Events(server)
    a = ChannelReader(server, "exec-a")
    tab = server.call("docker_exec_attach", {"args": {"sessionId": sid, "containerId": "web box", "cols": 10,
                                                      "rows": 2, "clientId": "A"}, "channel": a.id})
    assert fake.take_calls(wait_for=1) == [["exec", "-it", "web box", "sh"]]
    [info] = tab_info(server, tab)
    assert (info["cols"], info["rows"], info["controller"], info["exited"]) == (20, 5, "A", False)
    assert write(server, tab, "stty size\r")["ok"]
    a.wait_for(r"[\r\n ]5 20\r\n")  # the prompt may come between the echo and the answer
    assert write(server, tab, "exit 3\r")["ok"]
    assert events.wait_for("terminal://exit", lambda p: p["tabId"] == tab) == {"tabId": tab, "exitCode": 3}
    assert [s["status"] for s in server.call("session_list") if s["id"] == sid] == ["connected"]

    b = ChannelReader(server, "exec-b")
    custom = server.call("docker_exec_attach", {"args": {"sessionId": sid, "containerId": "unused",
                                                         "cmd": "echo custom-$((6*7))", "cols": 200, "rows": 60},
                                                "channel": b.id})
    b.wait_for(r"custom-42")
    [info] = tab_info(server, custom)
    assert (info["cols"], info["rows"], info["controller"]) == (200, 60, "desktop")
    assert fake.take_calls() == []

    flat = server.rpc("docker_exec_attach", {"sessionId": sid, "containerId": "web", "cols": 80, "rows": 24,
                                             "channel": "x"})
    assert error_of(flat)[0] == "bad_param" and "args" in error_of(flat)[1]
    assert error_of(server.rpc("docker_exec_attach", {"args": {"sessionId": "NOPE", "containerId": "web", "cols": 80,
                                                               "rows": 24}, "channel": "x"}))[0] == "not_found"


def last_live(reader):
    with reader.lock:
        return max([int(n) for n in re.findall(rb"live (\d+)", bytes(reader.data))], default=-1)


def test_log_tab_streams_and_closes_5s_after_its_last_viewer(target):
    server, sid, fake, _ = target
    events = Events(server)
    a = ChannelReader(server, "logs-a")
    tab = server.call("docker_logs_attach", {"sessionId": sid, "containerId": "web", "channel": a.id})
    a.wait_for(r"tail=500 container=web\r\nhistory 0\r\nhistory 1\r\nhistory 2\r\n(.|\n)*live 1\r\n")
    assert fake.take_calls() == [["logs", "-f", "--tail", "500", "web"]]
    [info] = tab_info(server, tab)
    assert (info["cols"], info["rows"]) == (120, 40)
    with open(os.path.join(fake.dir, "logs.pid")) as f:
        pid = int(f.read())

    # Back within 5 s: the tab stays, past the moment it would have closed.
    mark = len(events.items)
    a.ws.close()
    events.wait_for("terminal://control", lambda p: p["tabId"] == tab and p["subscribers"] == 0, after=mark)
    alone = time.time()
    b = ChannelReader(server, "logs-b")
    server.call("terminal_attach_tab", {"tabId": tab, "channel": b.id})
    closed = lambda: any(e.get("event") == "terminal://control" and e["payload"]["tabId"] == tab  # noqa: E731
                         and e["payload"].get("exited") for e in list(events.items)[mark:])
    assert not poll(closed, timeout=alone + 5.5 - time.time())
    assert tab_info(server, tab)
    seen = last_live(b)
    assert poll(lambda: last_live(b) > seen, timeout=5)

    # Nobody back: closed 5 s after the last channel went, child and all.
    b.ws.close()
    left = time.time()
    events.wait_for("terminal://control", lambda p: p["tabId"] == tab and p["exited"], timeout=15)
    assert time.time() - left >= 4.5
    # The control event goes out before the tab leaves the registry.
    assert poll(lambda: not tab_info(server, tab), timeout=5)
    assert poll(lambda: gone(pid), timeout=10)

    c = ChannelReader(server, "logs-c")
    server.call("docker_logs_attach", {"sessionId": sid, "containerId": "db", "tail": 0, "channel": c.id})
    c.wait_for(r"tail=0 container=db\r\nlive 0\r\n")
    assert fake.take_calls() == [["logs", "-f", "--tail", "0", "db"]]


def test_reconnect_leaves_container_tabs_ended(make_server, fake):
    if os.geteuid() != 0 or not os.path.exists("/usr/sbin/sshd"):
        pytest.skip("needs root and openssh-server")
    server = make_server()
    with run_sshd(f"SetEnv PATH={fake.dir}:/usr/bin:/bin\n") as (port, d):
        sid = docker_session(server, port)
        events = Events(server)
        shell_ch, exec_ch, logs_ch = (ChannelReader(server, n) for n in ("rc-shell", "rc-exec", "rc-logs"))
        shell = attach(server, sid, shell_ch.id)
        exec_tab = server.call("docker_exec_attach", {"args": {"sessionId": sid, "containerId": "web", "cols": 80,
                                                               "rows": 24}, "channel": exec_ch.id})
        logs_tab = server.call("docker_logs_attach", {"sessionId": sid, "containerId": "web", "channel": logs_ch.id})
        logs_ch.wait_for(r"live 0")
        assert write(server, exec_tab, "echo in-$((2*2))\r", client="desktop")["ok"]
        exec_ch.wait_for(r"in-4\r\n")

        mark = len(events.items)
        again = restart_sshd(d, port)
        try:
            events.wait_for("session://status", lambda p: p["sessionId"] == sid and p["status"] == "connected")
            events.wait_for("terminal://control", lambda p: p["tabId"] == shell and not p["exited"], after=mark)
            assert write(server, shell, "echo back-$((3*3))\r")["ok"]
            shell_ch.wait_for(r"back-9\r\n")
            states = {t["tabId"]: t["exited"] for t in server.call("terminal_list")}
            assert states == {shell: False, exec_tab: True, logs_tab: True}
        finally:
            again.kill()
            again.wait()


def test_winrm_runs_listings_through_powershell_and_has_no_tabs(server, endpoint):
    sid = winrm_session(server, endpoint)
    endpoint.set_rules([
        {"match": "docker ps", "stdout": '{"ID":"w1","Names":"iis","State":"running"}\r\n'},
        {"match": "docker inspect", "stdout": "[]\r\n"},
    ])
    assert server.call("docker_ps", {"sessionId": sid}) == [
        container("w1", "iis", "", "running", "", "", None)]
    assert "docker ps -a --format '{{json .}}'" in endpoint.scripts()[-1]
    assert server.call("docker_inspect", {"sessionId": sid, "containerId": "O\u2019Neil's"}) == []
    assert "docker inspect 'O\u2019\u2019Neil''s'" in endpoint.scripts()[-1]

    exec_args = {"args": {"sessionId": sid, "containerId": "iis", "cols": 80, "rows": 24}, "channel": "x"}
    logs_args = {"sessionId": sid, "containerId": "iis", "channel": "x"}
    assert error_of(server.rpc("docker_exec_attach", exec_args)) == ("unsupported", UNSUPPORTED)
    assert error_of(server.rpc("docker_logs_attach", logs_args)) == ("unsupported", UNSUPPORTED)
    assert server.call("terminal_list") == []
