"""The AI provider commands through the real binary: live provider settings,
model profiles and presets, the provider test and model listing against our
fake provider, and the permission settings."""
import sqlite3

import pytest

from fake_provider import chat_reply

WIDE_03 = 0.30000001192092896


def setting(server, key):
    db = sqlite3.connect(server.data_dir / "data.db")
    try:
        row = db.execute("SELECT value FROM setting WHERE key = ?", (key,)).fetchone()
        return row[0] if row else None
    finally:
        db.close()


def error_of(env):
    assert not env["ok"], env
    return env["error"]["code"], env["error"]["message"]


def use_provider(server, provider, **extra):
    config = {"baseUrl": provider.base_url, "apiKey": "sk-e2e", "model": "m1", **extra}
    assert server.call("ai_set_provider", {"config": config}) is None


def test_set_provider_fills_defaults_and_widens_the_stored_temperature(server):
    assert server.call("ai_set_provider", {"config": {"baseUrl": "http://x/v1", "apiKey": "k", "model": "m"}}) is None
    assert server.call("ai_get_provider") == {"baseUrl": "http://x/v1", "apiKey": "k", "model": "m",
                                              "temperature": WIDE_03, "contextWindow": 32768, "proxy": None,
                                              "stream": True}
    assert setting(server, "ai.provider") == ('{"baseUrl":"http://x/v1","apiKey":"k","model":"m","temperature":0.3,'
                                              '"contextWindow":32768,"proxy":null,"stream":true}')
    code, message = error_of(server.rpc("ai_set_provider", {"config": {"baseUrl": "x"}}))
    assert code == "bad_param" and message.startswith("参数错误: 参数 config: "), message


MODELS_OK = [{"json": {"data": [{"id": "m1"}]}}]


@pytest.mark.parametrize("models, chat, expected", [
    ([{"status": 404, "body": "nope"}], [chat_reply("pong")],
     {"modelsOk": False, "modelsError": "AI 提供方错误: HTTP 404 Not Found: nope", "chatOk": True, "chatError": None}),
    (MODELS_OK, [chat_reply("")],
     {"modelsOk": True, "modelsError": None, "chatOk": False, "chatError": "模型返回为空"}),
    (MODELS_OK, [chat_reply("", [{"id": "c", "type": "function", "function": {"name": "f", "arguments": "{}"}}])],
     {"modelsOk": True, "modelsError": None, "chatOk": True, "chatError": None}),
    (MODELS_OK, [{"json": {"choices": []}}],
     {"modelsOk": True, "modelsError": None, "chatOk": False, "chatError": "AI 提供方错误: 响应缺少 choices"}),
    (MODELS_OK, [{"status": 500, "body": "x" * 600}],
     {"modelsOk": True, "modelsError": None, "chatOk": False,
      "chatError": "AI 提供方错误: HTTP 500 Internal Server Error: " + "x" * 500 + "…"}),
    (MODELS_OK, [{"body": "not json"}],
     {"modelsOk": True, "modelsError": None, "chatOk": False}),
    ([{"status": 403, "body": "key sk-e2e refused"}], [{"status": 401, "body": "echo: Authorization: Bearer sk-e2e"}],
     {"modelsOk": False, "modelsError": "AI 提供方错误: HTTP 403 Forbidden: key *** refused", "chatOk": False,
      "chatError": "AI 提供方错误: HTTP 401 Unauthorized: echo: Authorization: Bearer ***"}),
], ids=["models-404", "empty-reply", "tool-call-only", "no-choices", "error-body-cut", "not-json", "key-echoed"])
def test_test_provider_reports_both_steps(server, provider, models, chat, expected):
    provider.script({"/models": models, "/chat/completions": chat})
    use_provider(server, provider)
    result = server.call("ai_test_provider")
    if "chatError" not in expected:
        assert result["chatError"].startswith("AI 提供方错误: 响应不是 JSON: "), result
        result.pop("chatError")
    assert result == expected
    listing, probe = provider.requests()
    assert (listing["method"], listing["path"]) == ("GET", "/v1/models")
    assert (probe["method"], probe["path"]) == ("POST", "/v1/chat/completions")
    assert probe["headers"]["authorization"] == "Bearer sk-e2e"
    assert probe["body"] == {"model": "m1", "messages": [{"role": "user", "content": "ping"}], "temperature": WIDE_03}


def test_unreachable_provider_fails_both_steps_and_the_listing(server):
    assert server.call("ai_set_provider", {"config": {"baseUrl": "", "apiKey": "", "model": "m"}}) is None
    result = server.call("ai_test_provider")
    assert not result["modelsOk"] and not result["chatOk"], result
    for text in (result["modelsError"], result["chatError"]):
        assert text.startswith("AI 提供方错误: 请求失败: "), result
    code, message = error_of(server.rpc("ai_models"))
    assert code == "ai_provider" and message.startswith("AI 提供方错误: 请求失败: ")


def test_models_lists_text_ids_in_order(server, provider):
    use_provider(server, provider)
    for body, ids in [({"data": [{"id": "b"}, {"name": "no id"}, "plain", {"id": 3}, {"id": "a"}, {"id": "b"}]},
                       ["b", "a", "b"]),
                      ({"object": "list"}, [])]:
        provider.script({"/models": [{"json": body}]})
        assert server.call("ai_models") == ids
    provider.script({"/models": [{"status": 401, "body": "k" * 400}]})
    code, message = error_of(server.rpc("ai_models"))
    assert message == "AI 提供方错误: HTTP 401 Unauthorized: " + "k" * 300 + "…"
    provider.script({"/models": [{"body": "<html>"}]})
    assert error_of(server.rpc("ai_models"))[1].startswith("AI 提供方错误: 模型列表不是 JSON: ")


def test_model_refresh_lists_for_an_unsaved_profile(server, provider):
    provider.script({"/models": [{"json": {"data": [{"id": "x1"}]}}]})
    profile = {"id": "", "name": "", "baseUrl": f"  {provider.base_url}// ", "apiKey": " sk-r ", "model": "m",
               "temperature": 1, "contextWindow": 1, "proxy": " ", "stream": True}
    assert server.call("ai_model_refresh", {"profile": profile}) == ["x1"]
    (req,) = provider.requests()
    assert req["path"] == "/v1/models" and req["headers"]["authorization"] == "Bearer sk-r"
    assert server.call("ai_model_profiles") == {"profiles": [], "activeId": None}


def profile(**fields):
    p = {"id": "", "name": "p", "baseUrl": "http://h/v1", "apiKey": "", "model": "m", "temperature": 0.5,
         "contextWindow": 4096, "proxy": None, "stream": True}
    p.update(fields)
    return p


@pytest.mark.parametrize("given, stored", [
    ({"name": "  名字 ", "baseUrl": "  http://h/v1/// ", "model": " m2 ", "apiKey": " k "},
     {"name": "名字", "baseUrl": "http://h/v1", "model": "m2", "apiKey": "k"}),
    ({"name": " ", "model": " qwen "}, {"name": "qwen", "model": "qwen"}),
    ({"name": "", "model": ""}, {"name": "未命名模型", "model": ""}),
    ({"temperature": 3.5, "contextWindow": 10}, {"temperature": 2.0, "contextWindow": 1000}),
    ({"temperature": -1, "contextWindow": 5000000}, {"temperature": 0.0, "contextWindow": 2000000}),
    ({"proxy": "   "}, {"proxy": None}),
    ({"proxy": " socks5://127.0.0.1:1 "}, {"proxy": "socks5://127.0.0.1:1"}),
], ids=["trimmed", "name-from-model", "unnamed", "clamped-high", "clamped-low", "blank-proxy", "proxy-trimmed"])
def test_model_save_normalises(server, given, stored):
    saved = server.call("ai_model_save", {"profile": profile(**given)})
    assert len(saved["id"]) == 26
    expected = profile(**given)
    expected.update(stored)
    expected["id"] = saved["id"]
    assert saved == expected
    assert server.call("ai_model_profiles") == {"profiles": [expected], "activeId": saved["id"]}


def test_profiles_activate_delete_and_apply(server):
    a = server.call("ai_model_save", {"profile": profile(name="a", model="ma")})
    live = server.call("ai_get_provider")
    assert live["model"] == "ma" and live["contextWindow"] == 4096
    b = server.call("ai_model_save", {"profile": profile(name="b", model="mb")})
    assert server.call("ai_get_provider")["model"] == "ma"  # saving a non-active profile leaves the live one

    b2 = server.call("ai_model_save", {"profile": dict(b, model="mb2")})
    assert b2["id"] == b["id"]
    assert [p["model"] for p in server.call("ai_model_profiles")["profiles"]] == ["ma", "mb2"]

    before = setting(server, "ai.models")
    code, message = error_of(server.rpc("ai_model_activate", {"id": "nope"}))
    assert (code, message) == ("not_found", "未找到: 模型档案 nope")
    assert setting(server, "ai.models") == before

    assert server.call("ai_model_activate", {"id": b["id"]}) is None
    assert server.call("ai_get_provider")["model"] == "mb2"
    assert '"model":"mb2"' in setting(server, "ai.provider")

    # Deleting an unknown id applies the active profile again, undoing ai_set_provider.
    server.call("ai_set_provider", {"config": {"baseUrl": "x", "apiKey": "", "model": "other"}})
    assert server.call("ai_model_delete", {"id": "nope"}) is None
    assert server.call("ai_get_provider")["model"] == "mb2"

    assert server.call("ai_model_delete", {"id": b["id"]}) is None
    assert server.call("ai_model_profiles")["activeId"] == a["id"]
    assert server.call("ai_get_provider")["model"] == "ma"

    assert server.call("ai_model_delete", {"id": a["id"]}) is None
    assert server.call("ai_model_profiles") == {"profiles": [], "activeId": None}
    assert server.call("ai_get_provider")["model"] == "ma"  # nothing active to apply


def test_presets(server):
    assert server.call("ai_presets") == ["deepseek", "openai", "dashscope", "moonshot", "zhipu", "ollama",
                                         "lmstudio", "vllm"]
    assert server.call("ai_model_preset", {"preset": "vllm"}) == {
        "id": "", "name": "vllm", "baseUrl": "http://127.0.0.1:8000/v1", "apiKey": "", "model": "local-model",
        "temperature": WIDE_03, "contextWindow": 32000, "proxy": None, "stream": True}
    for key in server.call("ai_presets"):
        p = server.call("ai_model_preset", {"preset": key})
        assert p["name"] == key and p["baseUrl"].endswith(("/v1", "/v4")) and p["model"], p
    code, message = error_of(server.rpc("ai_model_preset", {"preset": "Vllm"}))
    assert (code, message) == ("bad_param", "参数错误: 未知预设 Vllm")
    assert server.call("ai_model_profiles") == {"profiles": [], "activeId": None}


def test_permission_rules_are_cleaned_and_kept_across_a_restart(make_server):
    server = make_server()
    assert server.call("ai_get_permission") == {"mode": "read_write", "dangerRules": []}
    rules = ["  rm -rf ", "RM -RF", "", "   ", "shutdown", "rm -rf"]
    assert server.call("ai_set_permission", {"config": {"mode": "silent", "dangerRules": rules}}) is None
    assert server.call("ai_get_permission") == {"mode": "silent", "dangerRules": ["rm -rf", "shutdown"]}
    assert setting(server, "ai.permission") == '{"mode":"silent","dangerRules":["rm -rf","shutdown"]}'
    server.stop()
    server.start()
    assert server.call("ai_get_permission") == {"mode": "silent", "dangerRules": ["rm -rf", "shutdown"]}
    assert server.call("ai_set_permission", {"config": {"mode": "read_only"}}) is None
    assert server.call("ai_get_permission") == {"mode": "read_only", "dangerRules": []}
    code, message = error_of(server.rpc("ai_set_permission", {"config": {"dangerRules": []}}))
    assert code == "bad_param" and "mode" in message


def write_setting(server, key, value):
    db = sqlite3.connect(server.data_dir / "data.db")
    with db:
        db.execute("INSERT OR REPLACE INTO setting (key, value, updated_at) VALUES (?, ?, 0)", (key, value))
    db.close()


def test_start_up_migrates_the_single_provider_setting(make_server):
    server = make_server()
    server.stop()
    write_setting(server, "ai.provider", '{"baseUrl":"http://h/v1/","apiKey":"k","model":"deepseek-chat",'
                                         '"temperature":0.7}')
    server.start()
    migrated = {"id": "", "name": "deepseek-chat", "baseUrl": "http://h/v1", "apiKey": "k", "model": "deepseek-chat",
                "temperature": 0.699999988079071, "contextWindow": 32768, "proxy": None, "stream": True}
    assert server.call("ai_model_profiles") == {"profiles": [migrated], "activeId": ""}
    assert setting(server, "ai.models") is not None
    assert server.call("ai_get_provider")["baseUrl"] == "http://h/v1"
    # The migrated profile keeps its empty id beside a new one, and deleting "" removes it.
    new = server.call("ai_model_save", {"profile": profile()})
    assert [p["id"] for p in server.call("ai_model_profiles")["profiles"]] == ["", new["id"]]
    assert server.call("ai_model_delete", {"id": ""}) is None
    assert server.call("ai_model_profiles")["activeId"] == new["id"]


def test_start_up_ignores_unreadable_settings(make_server):
    server = make_server()
    server.stop()
    write_setting(server, "ai.models", "{not json")
    write_setting(server, "ai.provider", '{"baseUrl":"http://h","apiKey":"k","model":"m"}')
    write_setting(server, "ai.permission", '{"mode":"loud"}')
    server.start()
    assert server.call("ai_model_profiles") == {"profiles": [], "activeId": None}
    assert server.call("ai_get_provider")["model"] == ""
    assert server.call("ai_get_permission") == {"mode": "read_write", "dangerRules": []}


def test_proxy_setting_routes_requests_and_environment_proxies_are_ignored(make_server, provider):
    # Environment proxies that lead nowhere: a provider without a proxy is
    # still reached directly.
    dead = "http://127.0.0.1:9"
    server = make_server(env={"http_proxy": dead, "HTTP_PROXY": dead, "https_proxy": dead, "ALL_PROXY": dead})
    provider.script({"/models": [{"json": {"data": [{"id": "direct"}]}}]})
    use_provider(server, provider)
    assert server.call("ai_models") == ["direct"]

    # A proxy without a scheme is an HTTP proxy: the fake answers as one,
    # so the unresolvable provider host is never looked up.
    provider.script({"/models": [{"json": {"data": [{"id": "proxied"}]}}]})
    server.call("ai_set_provider", {"config": {"baseUrl": "http://provider.invalid/v1", "apiKey": "k", "model": "m",
                                               "proxy": f"127.0.0.1:{provider.port}"}})
    assert server.call("ai_models") == ["proxied"]
    assert provider.requests()[0]["path"] == "http://provider.invalid/v1/models"

    server.call("ai_set_provider", {"config": {"baseUrl": "http://h", "apiKey": "", "model": "m", "proxy": "ftp://p:1"}})
    code, message = error_of(server.rpc("ai_test_provider"))
    assert (code, message) == ("ai_provider", "AI 提供方错误: 代理配置无效: 不支持的代理协议 ftp")
