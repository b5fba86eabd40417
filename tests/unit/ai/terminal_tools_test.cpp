// The terminal tools on hand-fed tabs: which tab each prefers, the bytes
// send_keys types and the keys it keeps pending until Enter, the screen
// read, and wait_for's match, time-out text and cancellation.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ai/tools/server_tools.hpp"
#include "ai/tools/tool_executor.hpp"
#include "tool_fixture.hpp"

namespace pelorix::ai {
namespace {

using testing::run;

// Runs the terminal tools through execute_tool against tabs that have no real terminal behind
// them. Output reaches a tab when show ingests it as if a shell had printed it, and the keys a
// tool sends land in the recording shell that add_tab returns. Tests choose the target by setting
// env.scope.tab_id before a call, and that choice holds for the calls after it. Pending keys live
// on the tab, so the order of send_keys calls within a test matters.
class TerminalToolsTest : public testing::ToolTest {
 protected:
  ToolOutcome call(const std::string& tool, const json& args) { return run(execute_tool(env, tool, args)); }
  void show(const std::string& tab_id, std::string_view output) {
    terminal::terminal_ingest_output(*session::session_get_tab(*sessions, tab_id), output);
  }
};

TEST_F(TerminalToolsTest, SendKeysTypesKeyNamesAndEnterOnlyForJsonTrue) {
  auto shell = add_tab("T1");
  env.scope.tab_id = "T1";
  struct Case {
    json args;
    // The exact bytes the shell must receive; Enter arrives as a carriage return.
    std::string typed;
  };
  // The string "true" is not JSON true, so the second case sends no "\r". A known key name becomes
  // its control byte, here 0x03, while an unknown one is typed out letter for letter.
  const Case cases[] = {
      {{{"keys", "ls"}, {"enter", true}}, "ls\r"},
      {{{"keys", "ls"}, {"enter", "true"}}, "ls"},
      {{{"keys", "<ctrl+c>"}}, "\x03"},
      {{{"keys", "q<nosuchkey>"}}, "q<nosuchkey>"},
  };
  for (const auto& c : cases) {
    // Empties the recording so that the comparison covers this call's bytes alone.
    shell->typed.clear();
    EXPECT_EQ(call("send_keys", c.args).text, "已发送") << c.args;
    EXPECT_EQ(shell->typed, c.typed) << c.args;
  }
  // One row per call, newest first: rows[0] belongs to the last case, and its payload spells out
  // enter as false although that call left it out.
  auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].kind, "takeover");
  EXPECT_EQ(rows[0].source, "ai");
  EXPECT_EQ(rows[0].session_id, "S1");
  EXPECT_EQ(json::parse(rows[0].payload_json), (json{{"enter", false}, {"keys", "q<nosuchkey>"}, {"tab", "T1"}}));
}

TEST_F(TerminalToolsTest, KeysTypedWithoutEnterStayOnTheTabForEveryJob) {
  add_tab("T1");
  env.scope.tab_id = "T1";
  // Copies the tab's pending line out of its guarded field, so the checks see its value at that
  // moment.
  auto typed = [&] {
    return session::session_get_tab(*sessions, "T1")->typed_line.read([](const std::string& t) { return t; });
  };
  call("send_keys", {{"keys", "rm -rf "}});
  call("send_keys", {{"keys", "/"}});
  EXPECT_EQ(typed(), "rm -rf /");
  // The next job's Enter is judged with the line this one typed.
  auto other = env;
  // The copied environment still points at the same sessions and so at the same T1; just the job
  // differs.
  other.job = std::make_shared<AiJobContext>("job-2");
  // With empty keys the context adds nothing of its own, so typed shows purely what was already
  // pending on the tab.
  EXPECT_EQ(send_keys_context(other, {{"keys", ""}}).typed, "rm -rf /");
  call("send_keys", {{"keys", ""}, {"enter", true}});
  // Enter ends the line even when the call carries no other keys.
  EXPECT_EQ(typed(), "");
  // Ctrl+O also recalls a line from the history: what follows is in doubt.
  call("send_keys", {{"keys", "ls<ctrl+o>who"}});
  // The "ls" is dropped, and the byte 0x01 ahead of "who" marks a line whose beginning is unknown.
  EXPECT_EQ(typed(), "\x01who");
  // Ctrl+C discards the doubtful line; otherwise "\x01who" would still stand before the "rm -rf /"
  // expected below.
  call("send_keys", {{"keys", "<ctrl+c>"}});
  // The user's own typing reaches the same line.
  auto tab = session::session_get_tab(*sessions, "T1");
  run(terminal::terminal_write_input(*tab, "rm -rf "));
  call("send_keys", {{"keys", "/"}});
  EXPECT_EQ(send_keys_context(other, {{"keys", ""}}).typed, "rm -rf /");
}

TEST_F(TerminalToolsTest, TypingPrefersTheScopesTabReadingPrefersTheArgument) {
  auto scope_shell = add_tab("T-scope");
  auto arg_shell = add_tab("T-arg");
  show("T-arg", "hello from arg");
  env.scope.tab_id = "T-scope";
  // The argument names T-arg, yet the key goes to the scope's tab; read_screen below gets the same
  // argument and follows it.
  call("send_keys", {{"keys", "x"}, {"tab_id", "T-arg"}});
  EXPECT_EQ(scope_shell->typed, "x");
  EXPECT_EQ(arg_shell->typed, "");

  auto screen = call("read_screen", {{"tab_id", "T-arg"}});
  // The text has 14 characters, so the cursor is on row 0, column 14. The idle time varies between
  // runs, so the check stops before it and resumes at "ms".
  EXPECT_TRUE(screen.text.rfind("光标 (0, 14)，空闲 ", 0) == 0) << screen.text;
  EXPECT_NE(screen.text.find("ms\nhello from arg"), std::string::npos) << screen.text;
}

TEST_F(TerminalToolsTest, MissingTabsAndShells) {
  // T-line is registered without a shell: lookups find it, but a send has nowhere to go.
  add_tab("T-line", false);
  struct Case {
    const char* tool;
    json args;
    std::optional<std::string> scope_tab;
    std::string expect;  // a prefix
  };
  // The rows on T-line separate bad arguments from a bad target: missing keys are reported as
  // such, not as a failed send, so the arguments are checked before anything is written.
  const Case cases[] = {
      {"send_keys", {{"enter", true}}, "T-line", "缺少 keys"},
      {"send_keys", {{"keys", "a"}}, std::nullopt, "没有目标终端标签"},
      {"send_keys", {{"keys", "a"}}, "T-none", "终端标签不存在"},
      {"send_keys", {{"keys", "a"}}, "T-line", "发送失败: "},
      {"wait_for", {{"pattern", "a"}}, std::nullopt, "没有目标终端标签"},
      {"wait_for", {{"pattern", "a"}}, "T-none", "终端标签不存在"},
      {"wait_for", {{"pattern", "("}}, "T-line", "正则无效: "},
      {"wait_for", json::object(), "T-line", "缺少 pattern"},
      {"read_screen", json::object(), std::nullopt, "没有可读取的终端标签"},
      {"read_screen", {{"tab_id", "T-none"}}, std::nullopt, "读屏失败: "},
  };
  for (const auto& c : cases) {
    env.scope.tab_id = c.scope_tab;
    auto got = call(c.tool, c.args);
    EXPECT_EQ(got.text.substr(0, c.expect.size()), c.expect) << c.tool << " " << c.args << ": " << got.text;
    EXPECT_FALSE(got.ok);
  }
  // Calls that were refused or could not be sent leave no audit row.
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(TerminalToolsTest, WaitForMatchesTheTailOrTimesOutShowingIt) {
  add_tab("T1");
  env.scope.tab_id = "T1";
  show("T1", "building\r\nstep 1\r\n");
  // The matching line was on the tab before the call began, so existing output counts as well as
  // new output.
  EXPECT_EQ(call("wait_for", {{"pattern", "step \\d"}}).text, "模式已出现");

  auto timed_out = call("wait_for", {{"pattern", "^done$"}, {"timeout_ms", 500}});
  EXPECT_FALSE(timed_out.ok);
  EXPECT_EQ(timed_out.text.rfind("等待超时（500ms）。当前屏幕尾部：\n", 0), 0u) << timed_out.text;
  EXPECT_NE(timed_out.text.find("step 1"), std::string::npos);
}

TEST_F(TerminalToolsTest, ACancelEndsAWaitAtOnce) {
  add_tab("T1");
  env.scope.tab_id = "T1";
  asio::io_context io;
  std::optional<ToolOutcome> got;
  const std::string tool = "wait_for";  // the call keeps references
  const json args = {{"pattern", "never"}, {"timeout_ms", 120000}};
  // The call and the timer that cancels it share one loop, so the wait must yield for the cancel
  // to fire at all.
  asio::co_spawn(io, execute_tool(env, tool, args), [&](std::exception_ptr, ToolOutcome o) { got = std::move(o); });
  asio::steady_timer later(io, std::chrono::milliseconds(300));
  later.async_wait([&](auto) { job->cancel->raise(); });
  const auto started = std::chrono::steady_clock::now();
  // Returns once both the call and the timer are finished; a wait that ignored the cancel would
  // hold it for the full 120 seconds.
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "已取消");
  EXPECT_FALSE(got->ok);
  // Far below the 120 second time-out, so passing shows that the cancel ended the wait, with ample
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace pelorix::ai
