"""The assistant driving a local terminal tab against our fake provider:
typing, waiting for output and finishing; risky input waiting for the user;
the user taking the tab back; leaving the takeover by hand."""
import re

from ai_events import Events, call, job_gone, use_provider
from fake_provider import chat_reply
from peers import ChannelReader, attach, write


START = re.escape("\x1b[41;37m[AI 正在操作此终端 — 按 Esc 或任意键夺回]\x1b[0m")


def end_banner(reason):
    return re.escape(f"\x1b[43;30m[接管结束: {reason}]\x1b[0m")


def takeover(server, tab, channel, **extra):
    return server.call("ai_takeover_run", {"tabId": tab, "instruction": "打印 42", "channel": channel, **extra})


def local_tab(server, name):
    s = server.call("session_connect_local")
    reader = ChannelReader(server, f"{name}-tab")
    return s, reader, attach(server, s["id"], reader.id)


def test_takeover_types_waits_and_finishes(server, provider):
    use_provider(server, provider)
    s, tab_out, tab = local_tab(server, "tk1")
    typing = chat_reply("看到提示符；因为要打印 42；所以输入 printf", [call("k", "send_keys", {"keys": "printf 'tk%s\\n' 42",
                                                                                   "enter": True})])
    provider.script({"/chat/completions": [typing,
                                           chat_reply("", [call("w", "wait_for", {"pattern": "tk42", "timeout_ms": 5000})]),
                                           chat_reply("", [call("d", "done", {"summary": "已打印", "success": True}),
                                                           call("x", "send_keys", {"keys": "never"})])]})
    ev = Events(server, "tk1-ai")
    job = takeover(server, tab, ev.id)
    (done,) = ev.ended(timeout=60)
    assert done == {"type": "done", "answer": "已打印", "turns": 3, "tokensIn": 0, "tokensOut": 0}
    assert ev.wait("toolCall", id="k")["display"] == "输入：printf 'tk%s\\n' 42 ⏎"
    assert ev.wait("toolResult", id="w")["summary"] == "模式已出现"
    assert ev.wait("toolResult", id="d")["summary"] == "任务完成"
    assert [e.get("id") for e in ev.items if e["type"] == "toolCall"] == ["k", "w", "d"]
    assert ev.types().count("screen") == 3
    assert "AI 正在操作此终端" in ev.wait("screen")["text"]
    tab_out.wait_for(START)
    tab_out.wait_for(r"tk42")
    tab_out.wait_for(end_banner("任务完成"))
    [row] = [r for r in server.call("audit_query", {"args": {"source": "ai"}}) if r["kind"] == "takeover"]
    assert row["payload"] == {"keys": "printf 'tk%s\\n' 42", "enter": True, "tab": tab,
                              "why": "看到提示符；因为要打印 42；所以输入 printf"}
    assert job_gone(server, job)["error"]["code"] == "not_found"
    # The model saw the screen with the start banner first.
    first = provider.requests()[0]["body"]["messages"]
    assert first[0]["content"].startswith("你是 Pelorix") and "【接管模式】" in first[0]["content"]
    assert first[1] == {"role": "user", "content": "请开始接管完成这个任务：打印 42"}
    assert first[2]["content"].startswith("当前屏幕（光标 r")


def test_risky_input_asks_and_a_keystroke_takes_the_tab_back_once(server, provider):
    use_provider(server, provider)
    s, tab_out, tab = local_tab(server, "tk2")
    provider.script({"/chat/completions": [chat_reply("", [call("r", "send_keys", {"keys": "reboot", "enter": True})])]})
    ev = Events(server, "tk2-ai")
    takeover(server, tab, ev.id, maxSteps=0)
    ask = ev.wait("confirmRequired", id="r")
    assert ask == {"type": "confirmRequired", "id": "r", "tool": "send_keys", "args": {"keys": "reboot"},
                   "risk": "needs_confirm", "rendered": "AI 要输入：reboot（关机/重启）", "reason": "关机/重启",
                   "preview": None}
    assert write(server, tab, "x")["ok"]
    assert ev.wait("toolResult", id="r")["summary"] == "用户已夺回控制权，本次输入取消"
    assert ev.ended()[0]["type"] == "done"
    took_back = end_banner("用户夺回控制权")
    tab_out.wait_for(took_back)
    assert len(re.findall(took_back.encode(), bytes(tab_out.data))) == 1
    assert not re.search(end_banner("已取消").encode(), bytes(tab_out.data))


def test_leaving_by_hand_ends_a_waiting_takeover(server, provider):
    use_provider(server, provider)
    s, tab_out, tab = local_tab(server, "tk3")
    provider.script({"/chat/completions": [chat_reply("", [call("w", "wait_for", {"pattern": "never-here",
                                                                                  "timeout_ms": 60000})])]})
    ev = Events(server, "tk3-ai")
    takeover(server, tab, ev.id, allowWrite=False)
    ev.wait("toolCall", id="w")
    assert server.call("ai_takeover_exit", {"tabId": tab}) is None
    assert ev.wait("toolResult", id="w")["summary"] == "等待被取消（用户夺回或任务取消）"
    assert ev.ended()[0]["type"] == "done"
    tab_out.wait_for(end_banner("用户退出"))


def test_a_failed_model_request_ends_the_takeover_and_hands_the_tab_back(server, provider):
    use_provider(server, provider)
    s, tab_out, tab = local_tab(server, "tk4")
    provider.script({"/chat/completions": [{"status": 401, "body": "bad key"}]})
    ev = Events(server, "tk4-ai")
    job = takeover(server, tab, ev.id)
    first, second = ev.ended()
    assert first["retryable"] and "HTTP 401" in first["message"] and not first["message"].startswith("接管失败"), first
    assert second == {"type": "error", "message": f"接管失败：{first['message']}", "retryable": True}
    assert "done" not in ev.types()
    tab_out.wait_for(end_banner("模型请求失败"))
    assert job_gone(server, job)["error"]["code"] == "not_found"
    # The tab is free again: a new takeover of it runs to its end.
    provider.script({"/chat/completions": [chat_reply("", [call("d", "done", {"summary": "好", "success": True})])]})
    ev2 = Events(server, "tk4-ai2")
    takeover(server, tab, ev2.id)
    assert ev2.ended()[0]["type"] == "done"


def test_ctrl_o_runs_the_typed_line_and_asks_first(server, provider, tmp_path):
    use_provider(server, provider)
    s, tab_out, tab = local_tab(server, "tk-o")
    f = tmp_path / "tk-o"
    provider.script({"/chat/completions": [chat_reply("", [call("a", "send_keys", {"keys": f"touch {f}"})]),
                                           chat_reply("", [call("o", "send_keys", {"keys": "<ctrl+o>"})])]})
    ev = Events(server, "tk-o-ai")
    job = takeover(server, tab, ev.id, maxSteps=2)
    assert ev.wait("toolResult", id="a")["summary"] == "已发送"
    ask = ev.wait("confirmRequired", id="o")
    assert ask["reason"] == "未在只读白名单中，默认需要确认"
    assert server.call("ai_confirm", {"jobId": job, "decision": "deny"}) is None
    assert ev.wait("toolResult", id="o")["summary"] == "用户拒绝了此输入"
    assert ev.ended()[0]["type"] == "done"
    assert not f.exists()
