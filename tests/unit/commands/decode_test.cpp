// Argument decoding as a call sees it: the first bad parameter in
// declaration order is reported, with the reader's exact message, before
// any body runs; keys are looked up camelCase first, then snake_case; a
// non-object `args` is used whole; channel parameters have forms of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "call_fixture.hpp"
#include "commands/table.hpp"
#include "records/params.hpp"

namespace pelorix::commands {
namespace {

using testing::run_call;

CommandHandler handler_of(std::string_view name) {
  // Built on the first call and kept for all later cases.
  static const auto table = rpc_command_table();
  auto it = std::find_if(table.begin(), table.end(), [&](auto& f) { return f.name == name; });
  EXPECT_NE(it, table.end()) << name;
  return it->handler;
}

// Each call gets a default AppState of its own from run_call, so no case sees what another did,
// and no tab, session or AI job exists. That is why a well-formed call to such a target ends in
// not_found, which proves that decoding passed.
std::string call(std::string_view name, const char* args_text) {
  return run_call(handler_of(name), json::parse(args_text)).text();
}

std::string bad(std::string_view text) { return "bad_param: 参数错误: 参数 " + std::string(text); }
// A body that ran past decoding and looked its target up.
std::string not_found(std::string_view what) { return "not_found: 未找到: " + std::string(what); }
// Decoding passed and the body ran; its own outcome (here without a store)
// is not what these cases test.
const std::string kDecoded = "decoded";

// Only a bad_param error counts as a decoding failure. A success and any other error both become
// kDecoded, while the bad_param text is kept whole so that a failed comparison shows it.
std::string outcome_kind(std::string got) {
  return got.starts_with("bad_param:") ? got : kDecoded;
}

struct Case {
  const char* cmd;
  const char* args;
  std::string want;
};

TEST(ArgumentDecoding, RealCommandsReportTheFirstBadParameter) {
  // The cases come in groups by command. A null, text or array `args` is handed whole to the
  // parameter, so "01H" is itself the id, while keys match by case and "Id" is not found. For u16,
  // 65535 passes and 65536 does not, and 80.0 is refused although it is a whole number. A
  // camelCase key of the wrong type is reported even when a valid snake_case one stands beside it.
  // A decision is a plain name or a map with one key whose value is null.
  const Case cases[] = {
      {"asset_get", "null", bad("id: invalid type: null, expected a string")},
      {"asset_get", "{}", bad("id: invalid type: null, expected a string")},
      {"asset_get", R"({"Id": "a"})", bad("id: invalid type: null, expected a string")},
      {"asset_get", R"("01H")", kDecoded},
      {"asset_get", "[1]", bad("id: invalid type: sequence, expected a string")},
      {"terminal_resize", R"({"tabId": "t", "cols": 65535, "rows": 1})", not_found("终端标签 t")},
      {"terminal_resize", R"({"tabId": "t", "cols": 65536, "rows": 1})", bad("cols: invalid value: integer `65536`, expected u16")},
      {"terminal_resize", R"({"tabId": "t", "cols": -1, "rows": 1})", bad("cols: invalid value: integer `-1`, expected u16")},
      {"terminal_resize", R"({"tabId": "t", "cols": 80.0, "rows": 1})", bad("cols: invalid type: floating point `80.0`, expected u16")},
      {"terminal_resize", R"({"tabId": "t", "cols": "80", "rows": 1})", bad(R"(cols: invalid type: string "80", expected u16)")},
      {"terminal_resize", R"({"tabId": "t", "cols": true, "rows": 1})", bad("cols: invalid type: boolean `true`, expected u16")},
      {"terminal_resize", R"({"cols": "x"})", bad("tabId: invalid type: null, expected a string")},
      {"terminal_resize", R"({"tab_id": "t", "cols": 1, "rows": 1})", not_found("终端标签 t")},
      {"terminal_resize", R"({"tabId": 5, "tab_id": "t", "cols": 1, "rows": 1})", bad("tabId: invalid type: integer `5`, expected a string")},
      {"terminal_resize", R"({"tabId": "t", "cols": 1, "rows": 1, "clientId": 3})", bad("clientId: invalid type: integer `3`, expected a string")},
      {"group_create", R"({"parentId": 1, "name": 2})", bad("parentId: invalid type: integer `1`, expected a string")},
      {"group_update", R"({"id": "g", "parentId": 7})", bad("parentId: invalid type: integer `7`, expected a string")},
      {"asset_create", R"({"kind": "ssh", "name": "n"})", bad("args: invalid type: null, expected struct AssetCreateArgs")},
      {"asset_create", R"({"args": {"name": "n"}})", bad("args: missing field `kind`")},
      {"asset_create", R"({"args": {"kind": "ssh", "name": "n", "port": 70000}})", kDecoded},
      {"audit_query", R"([null, null, null, null, null])", kDecoded},
      {"ai_confirm", R"({"jobId": "j", "decision": "allow_session"})", "not_found: 未找到: AI 任务 j"},
      {"ai_confirm", R"({"jobId": "j", "decision": {"deny": null}})", "not_found: 未找到: AI 任务 j"},
      {"ai_confirm", R"({"jobId": "j", "decision": "Allow"})", bad("decision: unknown variant `Allow`, expected one of `allow`, `allow_session`, `deny`")},
      {"ai_confirm", R"({"jobId": "j", "decision": {"deny": null, "allow": null}})", bad("decision: invalid value: map, expected map with a single key")},
      {"ai_confirm", R"({"jobId": "j", "decision": {"allow": 1}})", bad("decision: invalid type: integer `1`, expected unit")},
      {"ai_confirm", R"({"jobId": "j", "decision": true})", bad("decision: invalid type: boolean `true`, expected string or map")},
      {"redis_command", R"({"connId": "c", "args": ["GET", 1]})", bad("args: invalid type: integer `1`, expected a string")},
      {"redis_command", R"({"connId": "c", "args": "GET"})", bad(R"(args: invalid type: string "GET", expected a sequence)")},
      {"fs_chmod", R"({"sessionId": "s", "path": "p", "mode": "644"})", bad(R"(mode: invalid type: string "644", expected u32)")},
      {"known_host_accept", R"({"host": "h", "port": -1, "keyType": "k", "fingerprint": "f"})", kDecoded},
      {"forward_create", R"({"sessionId": "s", "listenPort": 65536, "targetHost": "h", "targetPort": 1})", bad("listenPort: invalid value: integer `65536`, expected u16")},
      {"terminal_tail", R"({"tabId": "t", "n": -3})", bad("n: invalid value: integer `-3`, expected usize")},
      {"mount_list", R"({"forceRefresh": null})", kDecoded},
      {"app_platform", R"({"anything": [1, 2]})", "ok: \"linux\""},
      {"app_platform", "17", "ok: \"linux\""},
  };
  for (const auto& c : cases) {
    std::string got = call(c.cmd, c.args);
    // Cases that want kDecoded are compared by kind alone; the others must match the full text, so
    // a change in a message's wording fails here.
    EXPECT_EQ(c.want == kDecoded ? outcome_kind(got) : got, c.want) << c.cmd << " " << c.args;
  }
}

TEST(ArgumentDecoding, ChannelParametersAcceptTextOrObjectIdOnly) {
  // Two messages are told apart: want_text when the value is neither text nor an object, or is
  // missing, and no_id when it is an object without a usable id.
  const std::string want_text = bad("channel: 期望通道 id 字符串（服务端模式下前端要先开 /ws/channel/<id>）");
  const std::string no_id = bad("channel: 通道对象缺少 id");
  // An `id` key that is present decides even when it is null: the channelId beside it is not
  // tried. Negative and fractional ids are refused. In the first case the channel decodes, and the
  // body then fails to find session s.
  const Case cases[] = {
      {"terminal_attach", R"({"sessionId": "s", "cols": 1, "rows": 1, "channel": "c1"})", not_found("会话 s")},
      {"terminal_attach", R"({"sessionId": "s", "cols": 1, "rows": 1})", want_text},
      {"terminal_attach", R"({"sessionId": "s", "cols": 1, "rows": 1, "channel": 7})", want_text},
      {"terminal_attach", R"({"sessionId": "s", "cols": 1, "rows": 1, "channel": {"id": null, "channelId": "x"}})", no_id},
      {"terminal_attach", R"({"sessionId": "s", "cols": 1, "rows": 1, "channel": {"id": -1}})", no_id},
      {"terminal_attach", R"({"sessionId": "s", "cols": 1, "rows": 1, "channel": {"id": 1.5}})", no_id},
      {"terminal_attach", R"({"sessionId": "s", "cols": 1, "rows": 1, "channel": {}})", no_id},
      // A non-object `args` feeds every other parameter, but never a channel.
      {"ai_chat", R"([null, [null, null, null, null], "hi", null, null, null])", want_text},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.cmd, c.args), c.want) << c.cmd << " " << c.args;
}

// A body bound only here, so the decoded values themselves can be seen.
awaitable<json> echo_body(const CallRecord&, Channel channel, std::optional<records::Usize> max,
                          records::NullableText parent) {
  // The body reports what it was given as JSON, so the test can compare decoded values as one
  // text.
  json out;
  // The id is text in every accepted form: an object with the number 7 as its id arrives as "7".
  out["channel"] = channel.id;
  out["emitter"] = channel.emitter != nullptr;
  out["max"] = max ? json(max->value) : json(nullptr);
  // A parentId that is missing and one that is null both arrive without text, whereas an empty
  // string arrives as text. The marker keeps these apart in the output.
  out["parent"] = parent.text ? json(*parent.text) : json("<absent>");
  co_return out;
}

TEST(ArgumentDecoding, DecodedValuesReachTheBody) {
  // The names pair with the body's parameters in order, after the CallRecord, which takes no name.
  // The handler is run directly, so the command needs no entry in the table.
  auto fn = records::bind<echo_body, "channel", "maxBytes", "parentId">("echo", "JSON value");
  // Index 1 is maxBytes. Its snake_case key is derived from the camelCase name, and the second
  // case below passes its value under that key.
  EXPECT_EQ(fn.params[1].snake_key, "max_bytes");
  struct Echo {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({"channel": "c1"})", R"({"channel":"c1","emitter":true,"max":null,"parent":"<absent>"})"},
      {R"({"channel": {"id": 7}, "max_bytes": 5})", R"({"channel":"7","emitter":true,"max":5,"parent":"<absent>"})"},
      {R"({"channel": {"channelId": "x"}, "parentId": ""})", R"({"channel":"x","emitter":true,"max":null,"parent":""})"},
      {R"({"channel": "", "parentId": null})", R"({"channel":"","emitter":true,"max":null,"parent":"<absent>"})"},
  };
  for (const auto& c : cases) {
    auto out = run_call(fn.handler, json::parse(c.args));
    // The comparison is of dumped text, so `want` has to follow the writer's key order and spacing
    // as well as the values.
    EXPECT_EQ(out.text(), std::string("ok: ") + c.want) << c.args;
  }
}

}  // namespace
}  // namespace pelorix::commands
