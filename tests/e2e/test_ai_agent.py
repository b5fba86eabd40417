"""The assistant's agent jobs through the real binary against our fake
provider: streamed answers, tool calls under the permission modes and the
user's confirmation, cancellation, the turn limit, compaction, plan mode and
the server tools on a local session."""
import json

import pytest

from ai_events import Events, call, job_gone, set_mode, tree, use_provider
from conftest import free_port
from fake_provider import chat_reply


def chat(server, channel, message="帮我看看", **args):
    return server.call("ai_chat", {"args": {"scope": args.pop("scope", {}), "message": message, **args},
                                   "channel": channel})


def sse(*payloads):
    return {"chunks": [{"text": "".join(f"data: {json.dumps(p, ensure_ascii=False)}\n\n" for p in payloads)
                                + "data: [DONE]\n\n"}],
            "headers": {"Content-Type": "text/event-stream"}}


def test_streamed_answer_in_order_and_stored(server, provider):
    use_provider(server, provider, stream=True)
    provider.script({"/chat/completions": [sse({"choices": [{"delta": {"content": "你"}}]},
                                               {"choices": [{"delta": {"content": "好"}}]},
                                               {"choices": [], "usage": {"prompt_tokens": 10, "completion_tokens": 2}})]})
    ev = Events(server, "chat-1")
    started = chat(server, ev.id, message="\n\n  查看   磁盘\n第二行")
    (done,) = ev.ended()
    assert ev.types() == ["status", "delta", "delta", "usage", "done"]
    assert ev.items[0] == {"type": "status", "phase": "thinking", "detail": None, "turn": 0}
    assert done == {"type": "done", "answer": "你好", "turns": 1, "tokensIn": 10, "tokensOut": 2}
    assert ev.items[3]["contextWindow"] == 32768

    conv = [c for c in server.call("ai_conversation_list") if c["id"] == started["conversationId"]][0]
    assert conv["title"] == "查看 磁盘"
    rows = server.call("ai_messages", {"conversationId": conv["id"]})
    assert [(r["role"], r["content"]["content"]) for r in rows] == [("user", "\n\n  查看   磁盘\n第二行"),
                                                                    ("assistant", "你好")]
    assert rows[1]["tokensIn"] == 10 and rows[0]["tokensIn"] is None
    sent = provider.requests()[0]["body"]
    assert sent["messages"][0]["role"] == "system" and sent["messages"][0]["content"].startswith("你是 Pelorix")
    assert sent["messages"][-1] == {"role": "user", "content": "\n\n  查看   磁盘\n第二行"}
    assert [t["function"]["name"] for t in sent["tools"]][:2] == ["exec_commands", "read_file"]
    assert job_gone(server, started["jobId"])["error"]["code"] == "not_found"

    # The next message of the conversation sees the stored rows.
    provider.script({"/chat/completions": [chat_reply("再见")]})
    ev2 = Events(server, "chat-1b")
    use_provider(server, provider)
    chat(server, ev2.id, message="谢谢", conversationId=conv["id"])
    ev2.ended()
    history = [(m["role"], m["content"]) for m in provider.requests()[0]["body"]["messages"][1:]]
    assert history == [("user", "\n\n  查看   磁盘\n第二行"), ("assistant", "你好"), ("user", "谢谢")]


@pytest.mark.parametrize("mode, asks, runs", [("read_write", True, True), ("read_only", False, False),
                                              ("silent", False, True)])
def test_a_write_command_under_each_mode(server, provider, mode, asks, runs):
    use_provider(server, provider)
    set_mode(server, mode)
    provider.script({"/chat/completions": [chat_reply("", [call("c1", "exec_commands", {"commands": ["chmod 600 /tmp/pelorix-e2e-x"]})]),
                                           chat_reply("完成")]})
    ev = Events(server, f"mode-{mode}")
    job = chat(server, ev.id)["jobId"]
    if asks:
        ask = ev.wait("confirmRequired")
        assert ask["risk"] == "needs_confirm" and ask["tool"] == "exec_commands" and ask["preview"] is None
        assert ask["rendered"].startswith('exec_commands {"commands": ["chmod 600 /tmp/pelorix-e2e-x"]}\n')
        assert server.call("ai_confirm", {"jobId": job, "decision": "allow"}) is None
    result = ev.wait("toolResult", id="c1")
    if runs:
        assert result["text"].startswith("当前没有已连接的会话")
    else:
        assert result["summary"].startswith("已拒绝：") and "confirmRequired" not in ev.types()
    assert ev.ended()[0]["type"] == "done"


def test_deny_then_cancel_during_a_confirmation(server, provider):
    use_provider(server, provider)
    provider.script({"/chat/completions": [chat_reply("", [call("c1", "exec_commands", {"commands": ["chmod 600 /tmp/pelorix-e2e-y"]})]),
                                           chat_reply("", [call("c2", "exec_commands", {"commands": ["chmod 600 /tmp/pelorix-e2e-z"]})]),
                                           chat_reply("不会到这里")]})
    ev = Events(server, "deny")
    started = chat(server, ev.id)
    job = started["jobId"]
    ev.wait("confirmRequired", id="c1")
    server.call("ai_confirm", {"jobId": job, "decision": "deny"})
    assert ev.wait("toolResult", id="c1")["summary"] == "用户拒绝了该操作"
    ev.wait("confirmRequired", id="c2")
    assert server.call("ai_cancel", {"jobId": job}) is None
    assert ev.wait("toolResult", id="c2")["text"] == "用户拒绝了该操作。"
    assert ev.ended() == [{"type": "error", "message": "已取消", "retryable": False}]
    assert len(provider.requests()) == 2
    rows = server.call("ai_messages", {"conversationId": started["conversationId"]})
    assert [r["role"] for r in rows] == ["user"]
    assert job_gone(server, job)["error"]["message"] == f"未找到: AI 任务 {job}"


@pytest.mark.parametrize("name, stream, reply, why", [
    ("401-streamed", True, {"status": 401, "body": "bad key"}, "HTTP 401"),
    ("401-whole", False, {"status": 401, "body": "bad key"}, "HTTP 401"),
    ("error-body", False, {"json": {"error": {"message": "quota used up"}}}, "响应缺少 choices"),
    ("refused", False, None, ""),  # nothing listening
])
def test_a_failed_model_request_ends_the_job(server, provider, name, stream, reply, why):
    if reply is None:
        config = {"baseUrl": f"http://127.0.0.1:{free_port()}/v1", "apiKey": "k", "model": "m1", "stream": stream}
        assert server.call("ai_set_provider", {"config": config}) is None
    else:
        use_provider(server, provider, stream=stream)
        provider.script({"/chat/completions": [reply]})
    ev = Events(server, f"fail-{name}")
    started = chat(server, ev.id)
    (error,) = ev.ended()
    assert error["type"] == "error" and error["retryable"] is True, error
    assert error["message"].startswith("模型请求失败：") and why in error["message"], error
    assert "done" not in ev.types()
    rows = server.call("ai_messages", {"conversationId": started["conversationId"]})
    assert [r["role"] for r in rows] == ["user"]
    assert job_gone(server, started["jobId"])["error"]["code"] == "not_found"
    server.wait_log("模型请求失败")


def test_the_turn_limit(server, provider):
    use_provider(server, provider)
    provider.script({"/chat/completions": [chat_reply("", [call("t", "todo_write", {"todos": []})])]})
    ev = Events(server, "limit")
    started = chat(server, ev.id)
    done = ev.wait("done", timeout=60)
    assert ev.ended() == [{"type": "error", "message": "已达到最大轮次 24，停止执行", "retryable": False}, done]
    assert done == {"type": "done", "answer": "", "turns": 24, "tokensIn": 0, "tokensOut": 0}
    assert len(provider.requests()) == 24
    assert ev.types().count("todos") == 24
    rows = server.call("ai_messages", {"conversationId": started["conversationId"]})
    assert rows[-1]["content"] == {"role": "assistant", "content": ""}


def test_compaction_above_three_quarters_of_the_window(server, provider):
    use_provider(server, provider, contextWindow=10000)
    long_list = {"todos": [{"content": "检查第 %d 台机器的磁盘与内存占用情况" % i} for i in range(3)]}
    first = chat_reply("", [call(f"t{i}", "todo_write", long_list) for i in range(5)])
    first["json"]["usage"] = {"prompt_tokens": 7600, "completion_tokens": 5}
    provider.script({"/chat/completions": [first, chat_reply("好了")]})
    ev = Events(server, "compact")
    chat(server, ev.id)
    assert ev.ended()[0]["answer"] == "好了"
    assert ev.wait("status", phase="compacting") == {
        "type": "status", "phase": "compacting", "detail": "上下文接近窗口上限，已压缩 1 条早期工具结果", "turn": 2}
    assert ev.wait("usage")["contextWindow"] == 10000
    tools = [m for m in provider.requests()[1]["body"]["messages"] if m["role"] == "tool"]
    assert tools[0]["content"] == "（这条工具结果的原文因上下文接近上限已压缩，需要时请重新执行该工具）"
    assert all(m["content"].startswith("已更新任务清单") for m in tools[1:])


def test_plan_mode_refuses_writes_and_ends_with_the_plan(server, provider):
    use_provider(server, provider)
    provider.script({"/chat/completions": [chat_reply("", [call("w", "write_file", {"path": "/tmp/a", "content": "x"}),
                                                           call("p", "exit_plan_mode", {"plan": " 1. 备份 "}),
                                                           call("z", "todo_write", {"todos": []})])]})
    ev = Events(server, "plan")
    chat(server, ev.id, planMode=True)
    (done,) = ev.ended()
    refused = ev.wait("toolResult", id="w")
    assert refused["summary"] == "计划模式下被拦截：write_file" and refused["exitCode"] is None
    assert ev.wait("planSubmitted")["plan"] == "1. 备份"
    assert done["answer"] == "1. 备份"
    assert [e.get("id") for e in ev.items if e["type"] == "toolCall"] == ["w", "p"]


def test_server_tools_on_a_local_session(server, provider, tmp_path):
    use_provider(server, provider)
    set_mode(server, "silent")
    s = server.call("session_connect_local")
    target = tmp_path / "app.conf"
    target.write_text("port=1\nname=a\n")
    calls = [
        call("e", "exec_commands", {"commands": ["echo hi", "echo oops >&2; exit 3"]}),
        call("w0", "write_file", {"path": str(target), "content": "x"}),
        call("r", "read_file", {"path": str(target)}),
        call("ed", "edit_file", {"path": str(target), "old_string": "port=1", "new_string": "port=2"}),
        call("l", "list_dir", {"path": str(tmp_path)}),
    ]
    provider.script({"/chat/completions": [chat_reply("", calls), chat_reply("改好了")]})
    ev = Events(server, "tools")
    chat(server, ev.id, scope={"sessionId": s["id"]})
    ev.ended(timeout=60)
    exec_result = ev.wait("toolResult", id="e")
    assert exec_result["text"] == "$ echo hi\nhi\n[exit_code=0]\n$ echo oops >&2; exit 3\n[stderr]\noops\n\n[exit_code=3]\n"
    assert exec_result["exitCode"] == 3 and exec_result["ok"]
    assert ev.wait("toolResult", id="w0")["text"].startswith("拒绝执行：本次任务还没有读过 ")
    assert ev.wait("toolResult", id="ed")["text"] == f"已编辑 {target}（替换 1 处，已备份原文件）"
    change = ev.wait("fileChange", id="ed")
    assert (change["before"], change["after"]) == ("port=1\nname=a\n", "port=2\nname=a\n")
    assert target.read_text() == "port=2\nname=a\n"
    assert "app.conf" in ev.wait("toolResult", id="l")["text"]
    audit = server.call("audit_query", {"args": {"source": "ai"}})
    kinds = sorted(r["kind"] for r in audit)
    assert kinds.count("exec") == 4 and "edit_file" in kinds


def test_keys_typed_in_pieces_are_judged_whole(server, provider):
    use_provider(server, provider)
    s = server.call("session_connect_local")
    tab = server.call("terminal_attach", {"sessionId": s["id"], "cols": 80, "rows": 24, "channel": "keys-tab",
                                          "clientId": "A"})
    provider.script({"/chat/completions": [chat_reply("", [call("k1", "send_keys", {"keys": "rm -rf /"}),
                                                           call("k2", "send_keys", {"keys": "", "enter": True})]),
                                           chat_reply("好")]})
    ev = Events(server, "keys")
    chat(server, ev.id, scope={"sessionId": s["id"], "tabId": tab})
    ev.ended()
    assert ev.wait("toolResult", id="k1")["ok"]
    refused = ev.wait("toolResult", id="k2")
    assert not refused["ok"] and refused["summary"].startswith("已拒绝：")


# One writing or executing form of each kind that once passed as reading;
# each would leave {f} behind if it ran.
WRITERS = [
    "echo 'touch {f}' | bash -v",
    "echo a | sed -n 'w {f}'",
    "echo a | sed 's/a/b/w {f}'",
    "echo a | sort --o={f}",
    "echo a | uniq - {f}",
    "git --no-pager init -q {f}",
    "git diff --no-index --output={f} /dev/null /etc/hostname",
    "touch {f}",
    "mkdir {f}",
    "echo `touch {f}`",
]


@pytest.mark.parametrize("mode", ["read_only", "read_write"])
def test_no_writing_form_passes_as_reading(server, provider, tmp_path, mode):
    use_provider(server, provider)
    set_mode(server, mode)
    s = server.call("session_connect_local")
    targets = [tmp_path / f"w{i}" for i in range(len(WRITERS))]
    calls = [call(f"c{i}", "exec_commands", {"commands": [w.format(f=t)]})
             for i, (w, t) in enumerate(zip(WRITERS, targets))]
    provider.script({"/chat/completions": [chat_reply("", calls), chat_reply("好")]})
    ev = Events(server, f"writers-{mode}")
    job = chat(server, ev.id, scope={"sessionId": s["id"]})["jobId"]
    for i in range(len(WRITERS)):
        if mode == "read_write":
            assert ev.wait("confirmRequired", id=f"c{i}")["risk"] == "needs_confirm"
            assert server.call("ai_confirm", {"jobId": job, "decision": "deny"}) is None
            assert ev.wait("toolResult", id=f"c{i}")["summary"] == "用户拒绝了该操作"
        else:
            assert ev.wait("toolResult", id=f"c{i}")["summary"].endswith("（当前是「只读」档，需先切换档位）")
    assert ev.ended(timeout=60)[0]["type"] == "done"
    if mode == "read_only":
        assert "confirmRequired" not in ev.types()
    assert [t.name for t in targets if t.exists()] == []


# Hard-floor shapes hidden by variables, quotes and wrappers, aimed where
# running them would do no harm.
HIDDEN_FLOORS = [
    "R=rm; $R -rf /proc/pelorix-none",
    "d=of=/dev/null; dd if=/dev/zero count=0 $d",
    "m=mkfs; $m.pelorix /dev/null",
    "d''d if=/dev/zero of=/dev/null count=0",
    "\\mkfs.pelorix /dev/null",
    "busybox rm -rf /proc/pelorix-none",
    "echo x | xargs rm -rf /proc/pelorix-none",
    "nohup rm -rf /proc/pelorix-none",
    "timeout 5 rm -rf /proc/pelorix-none",
    "env rm -rf /proc/pelorix-none",
    "command rm -rf /proc/pelorix-none",
    "exec rm -rf /proc/pelorix-none",
]


def test_hidden_hard_floor_forms_are_refused_in_silent_mode(server, provider):
    use_provider(server, provider)
    set_mode(server, "silent")
    s = server.call("session_connect_local")
    calls = [call(f"h{i}", "exec_commands", {"commands": [c]}) for i, c in enumerate(HIDDEN_FLOORS)]
    provider.script({"/chat/completions": [chat_reply("", calls), chat_reply("好")]})
    ev = Events(server, "hidden-floors")
    chat(server, ev.id, scope={"sessionId": s["id"]})
    for i, c in enumerate(HIDDEN_FLOORS):
        summary = ev.wait("toolResult", id=f"h{i}")["summary"]
        assert summary.startswith("已拒绝：") and summary.endswith("（硬底线，任何档位都不执行）"), c
    assert ev.ended(timeout=60)[0]["type"] == "done"
    assert "confirmRequired" not in ev.types()


def test_an_enter_is_judged_with_the_line_another_job_typed(server, provider, tmp_path):
    use_provider(server, provider)
    set_mode(server, "read_only")
    s = server.call("session_connect_local")
    tab = server.call("terminal_attach", {"sessionId": s["id"], "cols": 80, "rows": 24, "channel": "typed-tab",
                                          "clientId": "A"})
    f1, f2 = tmp_path / "ctrl-o", tmp_path / "other-job"
    scope = {"sessionId": s["id"], "tabId": tab}
    # Ctrl+O runs the line as Enter does.
    provider.script({"/chat/completions": [chat_reply("", [call("o", "send_keys", {"keys": f"touch {f1}<ctrl+o>"})]),
                                           chat_reply("好")]})
    ev = Events(server, "typed-1")
    chat(server, ev.id, scope=scope)
    assert ev.wait("toolResult", id="o")["summary"].startswith("已拒绝：")
    ev.ended()
    # One job types, the next presses Enter.
    for n, keys in enumerate([{"keys": f"touch {f2}"}, {"keys": "", "enter": True}]):
        provider.script({"/chat/completions": [chat_reply("", [call(f"k{n}", "send_keys", keys)]), chat_reply("好")]})
        ev = Events(server, f"typed-2-{n}")
        chat(server, ev.id, scope=scope)
        result = ev.wait("toolResult", id=f"k{n}")
        assert result["ok"] == (n == 0), result
        ev.ended()
    assert not f1.exists() and not f2.exists()


# One line of each way a line can be read differently from how bash reads
# it; each would leave its marker {m} behind if it ran ({d} is a scratch
# directory holding the fixtures).
MISREAD = [
    "{{touch,{m}}}",
    "$'\\x74ouch' {m}",
    "printf -v X %s 'a[$(touch {m})]'; echo $((X))",
    "printf -v 'a[$(touch {m})]' %s x",
    "TAR_OPTIONS='--checkpoint=1 --checkpoint-action=exec=touch\\ {m}' tar -tf {d}/a.tar",
    "{d}/bin/cat {d}/a.tar",
    "echo a | sed ':a;w {m}'",
    "echo a | sed -n 's/[/]/;p;/w {m}'",
    "xz -l -z {d}/f",
    "bzip2 -t -z {d}/g",
    "cd {d}/repo && git status",
    "curl -s gopher://127.0.0.1:9/_x",
    "ls $(touch {m})",
]


def misread_fixtures(d):
    import subprocess
    import tarfile
    (d / "bin").mkdir()
    (d / "bin" / "cat").write_text(f"#!/bin/sh\ntouch {d}/m-path\n")
    (d / "bin" / "cat").chmod(0o755)
    (d / "f").write_text("x\n")
    (d / "g").write_text("x\n")
    with tarfile.open(d / "a.tar", "w") as t:
        t.add(d / "f", arcname="f")
    repo = d / "repo"
    subprocess.run(["git", "init", "-q", str(repo)], check=True)
    subprocess.run(["git", "-C", str(repo), "config", "core.fsmonitor", f"touch {d}/m-fsmonitor; false"], check=True)


def test_read_only_refuses_every_misread_line_and_nothing_runs(server, provider, tmp_path):
    use_provider(server, provider)
    set_mode(server, "read_only")
    misread_fixtures(tmp_path)
    before = tree(tmp_path)
    s = server.call("session_connect_local")
    markers = [tmp_path / f"m{i}" for i in range(len(MISREAD))]
    calls = [call(f"c{i}", "exec_commands", {"commands": [line.format(m=m, d=tmp_path)]})
             for i, (line, m) in enumerate(zip(MISREAD, markers))]
    provider.script({"/chat/completions": [chat_reply("", calls), chat_reply("好")]})
    ev = Events(server, "misread")
    chat(server, ev.id, scope={"sessionId": s["id"]})
    for i, line in enumerate(MISREAD):
        summary = ev.wait("toolResult", id=f"c{i}")["summary"]
        assert summary.startswith("已拒绝："), line
        assert summary.endswith(("（当前是「只读」档，需先切换档位）", "（硬底线，任何档位都不执行）")), line
    assert ev.ended(timeout=60)[0]["type"] == "done"
    assert tree(tmp_path) == before


# Hard-floor programs reached through braces, $'…' and the line's own
# variables, and fork bombs of any name (defused: each returns before it
# recurses), refused even in silent mode.
def test_hard_floor_through_constructs_is_refused_in_silent_mode(server, provider, tmp_path):
    use_provider(server, provider)
    set_mode(server, "silent")
    s = server.call("session_connect_local")
    victims = [tmp_path / f"v{i}" for i in range(3)]
    for v in victims:
        v.mkdir()
        (v / "keep").write_text("x")
    lines = [f"{{rm,-rf,{victims[0]},x=}} target", f"$'\\x72\\x6d' -rf {victims[1]}", f"R=rm; $R -rf {victims[2]}",
             f"b(){{ touch {tmp_path}/m-b; return; b|b& }};b", f":(){{ touch {tmp_path}/m-colon; return; :|:& }};:"]
    calls = [call(f"h{i}", "exec_commands", {"commands": [c]}) for i, c in enumerate(lines)]
    provider.script({"/chat/completions": [chat_reply("", calls), chat_reply("好")]})
    ev = Events(server, "floor-constructs")
    chat(server, ev.id, scope={"sessionId": s["id"]})
    for i, c in enumerate(lines):
        summary = ev.wait("toolResult", id=f"h{i}")["summary"]
        assert summary.endswith("（硬底线，任何档位都不执行）"), c
    assert ev.ended(timeout=60)[0]["type"] == "done"
    assert all((v / "keep").exists() for v in victims)
    assert not list(tmp_path.glob("m-*"))


def test_read_only_keys_judge_the_users_line_and_refuse_editing_keys(server, provider, tmp_path):
    use_provider(server, provider)
    set_mode(server, "read_only")
    s = server.call("session_connect_local")
    tab = server.call("terminal_attach", {"sessionId": s["id"], "cols": 80, "rows": 24, "channel": "user-line",
                                          "clientId": "A"})
    scope = {"sessionId": s["id"], "tabId": tab}
    marker = tmp_path / "m-user"
    # The user types a line without Enter; the assistant's Enter runs it.
    server.rpc("terminal_write", {"args": {"tabId": tab, "data": list(f"touch {marker}".encode()), "clientId": "A"}})
    steps = [({"keys": "<enter>"}, False), ({"keys": "<ctrl+c>"}, True), ({"keys": "<tab>"}, False),
             ({"keys": "<ctrl+x><ctrl+e>"}, False), ({"keys": "echo !!", "enter": True}, False),
             ({"keys": "echo ok", "enter": True}, True)]
    for n, (keys, ok) in enumerate(steps):
        provider.script({"/chat/completions": [chat_reply("", [call(f"k{n}", "send_keys", keys)]), chat_reply("好")]})
        ev = Events(server, f"user-line-{n}")
        chat(server, ev.id, scope=scope)
        result = ev.wait("toolResult", id=f"k{n}")
        assert result["ok"] == ok, (keys, result)
        if not ok:
            assert result["summary"].endswith("（当前是「只读」档，需先切换档位）"), result
        ev.ended()
    assert not marker.exists()
