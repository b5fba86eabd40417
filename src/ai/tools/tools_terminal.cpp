// The terminal tools: read_screen, send_keys and wait_for. They work on a
// tab looked up by id rather than on the session's transport. The tab keeps
// what was typed since its line last ran (its typed_line), so send_keys is
// judged with a command typed bit by bit, by anyone, when its Enter comes.
// The takeover types through send_keys' row too (its typing and its verdict).
#include <re2/re2.h>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "ai/tools/prompt_texts.hpp"
#include "ai/tools/server_tools.hpp"
#include "ai/tools/tab_guard.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_executor.hpp"
#include "ai/tools/tool_row.hpp"
#include "ai/tools/tool_schema.hpp"
#include "session/registry.hpp"
#include "terminal/keys.hpp"
#include "terminal/terminal_tab.hpp"

namespace pelorix::ai {
namespace {

// Reads, types into and watches a terminal tab found through the session registry. Typing passes
// through type_keys, which writes the bytes and then tells the tab guard what was typed, so that
// the next verdict can take it into account. That verdict is formed from send_keys_context, which
// picks its tab by the same rule as the typing does. Waiting is a polling loop over the tab's last
// lines that ends on a cancel, a timeout or a match.
constexpr std::uint64_t kWaitDefaultMs = 10000;
constexpr std::uint64_t kWaitMaxMs = 120000;
constexpr auto kWaitPoll = std::chrono::milliseconds(200);
constexpr std::uint64_t kWaitMatchLines = 30;
constexpr std::uint64_t kWaitTimeoutLines = 10;

// The registry throws when it cannot give the tab; here that becomes null, which each caller must
// check.
std::shared_ptr<terminal::TerminalTab> find_tab(const ToolEnv& env, const std::string& tab_id) {
  try {
    return session::session_get_tab(*env.sessions, tab_id);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// The scope's own tab wins over the one the model names. The context and the typing both use this
// function, so the tab that is judged is the tab that is typed into.
std::optional<std::string> typing_tab(const ToolEnv& env, const json& args) {
  if (env.scope.tab_id) return env.scope.tab_id;
  return tool_arg_str(args, "tab_id");
}

// Without a tab there is no typed line to judge by, so the context is a default one marked
// interactive.
GuardContext send_keys_context(const ToolEnv& env, const json& args) {
  auto tab_id = typing_tab(env, args);
  auto tab = tab_id ? find_tab(env, *tab_id) : nullptr;
  if (!tab) {
    GuardContext none;
    none.interactive = true;
    return none;
  }
  return tab_guard_context(*tab);
}

awaitable<ToolOutcome> read_screen_tool(const ToolEnv& env, const json& args) {
  auto tab_id = tool_arg_str(args, "tab_id");
  // The reverse of typing_tab: for reading, a tab named in the arguments comes before the scope's.
  if (!tab_id) tab_id = env.scope.tab_id;
  if (!tab_id) co_return outcome_err("没有可读取的终端标签");
  std::shared_ptr<terminal::TerminalTab> tab;
  try {
    // Asks the registry directly instead of through find_tab, so that the exception's own message
    // reaches the reply.
    tab = session::session_get_tab(*env.sessions, *tab_id);
  } catch (const std::exception& e) {
    co_return outcome_of_error("读屏失败: ", e);
  }
  auto snap = terminal::terminal_screen_snapshot(*tab);
  co_return outcome_ok(
      fmt::format("光标 ({}, {})，空闲 {}ms\n{}", snap.cursor_row, snap.cursor_col, snap.last_output_ms_ago, snap.text));
}

// Returns nothing on success and the failure otherwise. The tab is held by reference across a
// suspension, so the caller must keep it alive until this completes, as send_keys_tool does with
// its shared_ptr.
awaitable<std::optional<ToolOutcome>> type_keys(terminal::TerminalTab& tab, std::string keys, bool enter) {
  const auto bytes = terminal::terminal_keys_to_bytes(keys, enter);
  // Taken before the write, since the program in the tab may react to the keys before the write
  // returns.
  const TabBeforeKeys before = tab_guard_before(tab);
  auto writing = failure_outcome(terminal::terminal_write_input(tab, bytes), "发送失败: ");
  if (auto failed = co_await std::move(writing)) co_return std::move(*failed);
  // Reached only when the write succeeded, so keys that failed to send are not recorded. The guard
  // gets the keys as given, not the converted bytes.
  tab_guard_typed(tab, before, keys, enter);
  co_return std::nullopt;
}

awaitable<ToolOutcome> send_keys_tool(const ToolEnv& env, const json& args) {
  auto keys = tool_arg_str(args, "keys");
  if (!keys) co_return outcome_err("缺少 keys");
  const bool enter = tool_arg_true(args, "enter");
  auto tab_id = typing_tab(env, args);
  if (!tab_id) co_return outcome_err("没有目标终端标签");
  auto tab = find_tab(env, *tab_id);
  if (!tab) co_return outcome_err("终端标签不存在");

  // Passes a copy of the keys, because the audit entry below still needs them.
  auto typing = type_keys(*tab, *keys, enter);
  if (auto failed = co_await std::move(typing)) co_return std::move(*failed);

  // Typed keys are audited as a takeover's are, whoever typed them.
  json payload = {{"keys", *keys}, {"enter", enter}, {"tab", *tab_id}};
  // Filed under the tab's own session, as the tab is looked up by id.
  co_await tool_audit(env, "takeover", std::move(payload), tab->session_id);
  co_return outcome_ok("已发送");
}

awaitable<ToolOutcome> wait_for_tool(const ToolEnv& env, const json& args) {
  auto pattern = tool_arg_str(args, "pattern");
  if (!pattern) co_return outcome_err("缺少 pattern");
  // No value waits 10000 ms, and 600000 is reduced to 120000.
  const auto timeout_ms = std::min(tool_arg_u64(args, "timeout_ms").value_or(kWaitDefaultMs), kWaitMaxMs);
  auto tab_id = typing_tab(env, args);
  if (!tab_id) co_return outcome_err("没有目标终端标签");
  auto tab = find_tab(env, *tab_id);
  if (!tab) co_return outcome_err("终端标签不存在");
  // Compiled once, before the loop. Quiet keeps RE2 from logging a bad pattern, which is reported
  // to the model instead.
  RE2 re(*pattern, RE2::Quiet);
  if (!re.ok()) co_return outcome_err(fmt::format("正则无效: {}", re.error()));

  // The steady clock is unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The executor stops waiting on a cancel; this ends the polling too.
    if (env.job->cancel->raised()) co_return outcome_err("已取消");
    if (std::chrono::steady_clock::now() > deadline) {
      // The last 10 lines go into the error so that the model can see what the terminal shows
      // instead.
      auto tail = join_lines(terminal::terminal_tail_lines(*tab, kWaitTimeoutLines));
      co_return outcome_err(fmt::format("等待超时（{}ms）。当前屏幕尾部：\n{}", timeout_ms, tail));
    }
    // The match may start anywhere in the last 30 lines, and text that was there before the call
    // counts too. The lines are joined by newlines, which "." does not match by default in RE2.
    if (RE2::PartialMatch(join_lines(terminal::terminal_tail_lines(*tab, kWaitMatchLines)), re))
      co_return outcome_ok("模式已出现");
    timer.expires_after(kWaitPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Puts newlines between lines only: a and b give "a\nb", and an empty list gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}


// No parameter is required, since the tab can come from the scope.
extern const ToolRow read_screen_row{
    .name = "read_screen",
    .description = prompts::tool::kReadScreen,
    .parameters = [] { return schema::object({{"tab_id", schema::prop("string")}}); },
    .body = read_screen_tool,
    .on_cancel = OnCancel::RunToEnd,
    .in_plan_mode = true,
    .read_before_write = false,
    .classify = classify_safe,
    .summary = [](const json&) { return std::string("读取当前终端屏幕"); },
};

extern const ToolRow send_keys_row{
    .name = "send_keys",
    .description = prompts::tool::kSendKeys,
    .parameters =
        [] { return schema::object({{"keys", schema::prop("string")}, {"enter", schema::prop("boolean")}}, {"keys"}); },
    .body = send_keys_tool,
    .on_cancel = OnCancel::RunToEnd,
    .in_plan_mode = false,
    .read_before_write = false,
    .classify =
        [](const json& args, std::span<const std::string> rules, const GuardContext& tab) {
          // The verdict depends on the keys, on Enter, on the rules and on the tab's context,
          // which the row's `context` function supplies.
          return guard_classify_keys(tool_arg_text(args, "keys"), tool_arg_true(args, "enter"), rules, tab);
        },
    .summary = [](const json& args) { return "向终端发送按键 " + tool_arg_text(args, "keys"); },
    .context = send_keys_context,
};

// A cancel abandons the call, and the loop's own check of the cancel signal then ends the polling.
extern const ToolRow wait_for_row{
    .name = "wait_for",
    .description = prompts::tool::kWaitFor,
    .parameters =
        [] { return schema::object({{"pattern", schema::prop("string")}, {"timeout_ms", schema::prop("number")}}, {"pattern", "timeout_ms"}); },
    .body = wait_for_tool,
    .on_cancel = OnCancel::Abandon,
    .in_plan_mode = true,
    .read_before_write = false,
    .classify = classify_safe,
    .summary = [](const json& args) { return "等待终端输出匹配 " + tool_arg_text(args, "pattern"); },
};

}  // namespace pelorix::ai
