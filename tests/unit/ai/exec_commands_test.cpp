// exec_commands: the batch limits, the per-command time-out, the text of
// each command's block, a lost connection ending the batch, and a cancel
// ending it with the commands that did not run.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ai/tools/tool_executor.hpp"
#include "base/error.hpp"
#include "support/scripted_transport.hpp"
#include "tool_fixture.hpp"

namespace pelorix::ai {
namespace {

using testing::run;

// The line in front of each command that keeps pagers and input away.
constexpr std::string_view kPrelude = "export PAGER=cat GIT_PAGER=cat SYSTEMD_PAGER= MANPAGER=cat; exec </dev/null\n";

// A line that does not begin with the prelude is returned as it is; search_files sends such lines.
std::string without_prelude(std::string command) {
  if (command.starts_with(kPrelude)) command.erase(0, kPrelude.size());
  return command;
}

// The answers of the scripted transport: a lost link, a time-out, a
// capped and a status-less run, and a long output; else the line echoed.
ExecOutput answer(const std::string& line) {
  const std::string command = without_prelude(line);
  // Matched anywhere in the line, unlike the other words, so a search whose quoted path is "lost"
  // fails the same way.
  if (command.find("lost") != std::string::npos) throw AppError(ErrorKind::Ssh, "通道已关闭");
  if (command == "slow") throw AppError(ErrorKind::Timeout, "命令超时（1s）");
  ExecOutput out;
  // 401 newlines are both 401 lines and 401 bytes, the two numbers the truncation note must show.
  out.stdout_text = command == "many" ? std::string(401, '\n') : command + "\n";
  out.exit_code = command == "nostatus" ? std::nullopt : std::optional(0);
  out.truncated = command == "capped";
  return out;
}

// The commands the transport ran, each without its prelude.
std::vector<std::string> ran(const test::ScriptedTransport& t) {
  std::vector<std::string> out;
  for (const auto& c : t.commands) out.push_back(without_prelude(c));
  return out;
}

// Tests run either against the session the base fixture has set up, through exec, where real
// commands run, or against the scripted transport, through scripted. The latter records the lines
// and time-outs it is given and answers from the table above.
class ExecCommandsTest : public testing::ToolTest {
 protected:
  ToolOutcome exec(json args) { return run(execute_tool(env, "exec_commands", args)); }
  // The same call against the scripted transport.
  ToolOutcome scripted(json args) { return scripted_tool("exec_commands", std::move(args)); }
  // The scope stays on the scripted session afterwards, so a later exec in the same test goes
  // there too unless the test sets the scope again.
  ToolOutcome scripted_tool(const std::string& tool, json args) {
    env.scope.session_id = "S-scripted";
    return run(execute_tool(env, tool, args));
  }
  void SetUp() override {
    // The base fixture comes first, as add_session builds on what it has set up. The fake exists
    // already, being made with the fixture object, and each test gets a new one.
    ToolTest::SetUp();
    add_session("S-scripted", fake);
  }
  std::shared_ptr<test::ScriptedTransport> fake = [] {
    auto t = std::make_shared<test::ScriptedTransport>();
    t->script = answer;
    return t;
  }();
};

// Twenty commands run and twenty-one are refused as a whole. A bare string, a list without strings
// and null arguments all read as an empty batch.
TEST_F(ExecCommandsTest, BatchLimitsAreCheckedBeforeAnythingRuns) {
  json twenty = json::array(), twenty_one = json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back("c" + std::to_string(i));
  twenty_one = twenty;
  twenty_one.push_back("c20");
  struct Case {
    json args;
    const char* refusal;  // null: the batch runs
  };
  const Case cases[] = {
      {{{"commands", twenty_one}}, "一次最多 20 条命令"},
      {{{"commands", "ls"}}, "commands 为空"},
      {{{"commands", {1, true}}}, "commands 为空"},
      {nullptr, "commands 为空"},
      {{{"commands", twenty}}, nullptr},
  };
  for (const auto& c : cases) {
    // The fake outlives the loop's turns, so its record is emptied to let each case count its own
    // commands.
    fake->commands.clear();
    auto got = scripted(c.args);
    if (c.refusal) {
      EXPECT_EQ(got.text, c.refusal) << c.args;
      EXPECT_FALSE(got.ok);
      // The text alone would not show it: a refused batch must not have reached the transport even
      // with its first command.
      EXPECT_TRUE(fake->commands.empty()) << c.args;
    } else {
      EXPECT_TRUE(got.ok);
      EXPECT_EQ(fake->commands.size(), 20u);
    }
  }
}

// Whole numbers above 300 are lowered to 300. Text, a fraction, a negative number and a missing
// value all fall back to 60.
TEST_F(ExecCommandsTest, TimeoutIsClampedAndDefaultsToAMinute) {
  const std::pair<json, std::uint64_t> cases[] = {
      {1000, 300}, {300, 300}, {5, 5}, {"30", 60}, {90.5, 60}, {-1, 60}, {nullptr, 60}};
  for (const auto& [timeout, seconds] : cases) {
    fake->timeouts.clear();
    json args = {{"commands", {"a"}}};
    // The null case stands for arguments without the key, not for a key that holds null.
    if (!timeout.is_null()) args["timeout"] = timeout;
    scripted(args);
    ASSERT_EQ(fake->timeouts.size(), 1u);
    EXPECT_EQ(whole_seconds(fake->timeouts[0]), seconds) << timeout;
  }
}

TEST_F(ExecCommandsTest, EachCommandGetsABlockWithStderrAndExitCode) {
  // The first command prints no final newline, so the stderr marker follows "out" on the same
  // line. Its exit code 3 is shown in its block but does not make the batch fail.
  auto got = exec({{"commands", {"printf out; printf err >&2; exit 3", "true", "printf 'a\\n'"}}});
  EXPECT_EQ(got.text,
            "$ printf out; printf err >&2; exit 3\nout[stderr]\nerr\n[exit_code=3]\n"
            "$ true\n[exit_code=0]\n"
            "$ printf 'a\\n'\na\n[exit_code=0]\n");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.exit_code, 0);  // the last command's
  EXPECT_FALSE(got.truncated);
}

// No command waits on a pager or on input: a line of the model's that
// reads its input, or pages, ends at once.
TEST_F(ExecCommandsTest, CommandsRunWithoutPagerOrInput) {
  // With input from /dev/null, cat reads end of file and exits with 0. The form
  // ${SYSTEMD_PAGER-unset} prints "unset" for a variable that is not set, so the empty field shows
  // that it is set and empty.
  auto got = exec({{"commands", {"cat", "echo \"$PAGER|$GIT_PAGER|${SYSTEMD_PAGER-unset}|$MANPAGER\""}}});
  EXPECT_EQ(got.text, "$ cat\n[exit_code=0]\n$ echo \"$PAGER|$GIT_PAGER|${SYSTEMD_PAGER-unset}|$MANPAGER\"\n"
                      "cat|cat||cat\n[exit_code=0]\n");
  // The prelude is missing from the text the model reads, so what was really sent is checked on
  // the transport.
  scripted({{"commands", {"a"}}});
  EXPECT_EQ(fake->commands, (std::vector<std::string>{std::string(kPrelude) + "a"}));
}

TEST_F(ExecCommandsTest, CappedOutputIsNotedInsideTheBlock) {
  // Two kinds of cut are shown: "many" is shortened for its length, and "capped" is reported as
  // truncated by the transport itself.
  auto got = scripted({{"commands", {"many", "capped", "nostatus"}}});
  EXPECT_NE(got.text.find("... [已截断，原始 401 行 / 401 字节][exit_code=0]\n[输出已截断]\n$ capped"),
            std::string::npos)
      << got.text;
  EXPECT_NE(got.text.find("$ capped\ncapped\n[exit_code=0]\n[输出已截断]\n"), std::string::npos);
  EXPECT_NE(got.text.find("$ nostatus\nnostatus\n[exit_code=-1]\n"), std::string::npos);
  // The cuts are noted inside the blocks, and the flag for the whole outcome stays false. The last
  // command gave no status, so the outcome has none either, although its block prints -1.
  EXPECT_FALSE(got.truncated);
  EXPECT_EQ(got.exit_code, std::nullopt);
}

TEST_F(ExecCommandsTest, ALostLinkEndsTheBatchOtherFailuresAreListed) {
  // A time-out belongs to one command and the batch goes on, while an SSH error ends it. The
  // answer is then the failure text alone, without the blocks of "slow" and "ok", and "never" is
  // not sent.
  auto got = scripted({{"commands", {"slow", "ok", "lost", "never"}}});
  EXPECT_EQ(got.text, "命令「lost」执行失败：" + AppError(ErrorKind::Ssh, "通道已关闭").display() +
                          "\n连接已断开，请停止排查并提示用户重新连接。");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_EQ(ran(*fake), (std::vector<std::string>{"slow", "ok", "lost"}));

  got = scripted({{"commands", {"slow", "ok"}}});
  EXPECT_EQ(got.text, "$ slow\n[执行失败: " + AppError(ErrorKind::Timeout, "命令超时（1s）").display() +
                          "]\n$ ok\nok\n[exit_code=0]\n");
  // A batch that got to its end counts as successful even with a timed-out command in it.
  EXPECT_TRUE(got.ok);
}

TEST_F(ExecCommandsTest, CancelEndsTheBatchAndNamesTheCommandItStopped) {
  // Cancelled while the second command runs: the third is not listed.
  asio::io_context io;
  // Filled by the completion handler, so it stays empty if the coroutine has not finished when
  // io.run() returns.
  std::optional<ToolOutcome> got;
  const std::string tool = "exec_commands";  // the call keeps references
  const json args = {{"commands", {"echo one", "sleep 5", "echo three"}}};
  asio::co_spawn(io, execute_tool(env, tool, args),
                 [&](std::exception_ptr, ToolOutcome o) { got = std::move(o); });
  // After 700 ms the echo should be done and the sleep still running, so the cancel falls into the
  // second command.
  asio::steady_timer later(io, std::chrono::milliseconds(700));
  later.async_wait([&](auto) { job->cancel->raise(); });
  const auto started = std::chrono::steady_clock::now();
  io.run();
  ASSERT_TRUE(got);
  // Less than the five seconds of the sleep: the running command was stopped, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(got->text, "$ echo one\none\n[exit_code=0]\n$ sleep 5\n[已取消]\n\n（用户中止了这一批命令，后面的没有执行）");
  EXPECT_FALSE(got->ok);
  // The code is that of "echo one", the last command that finished.
  EXPECT_EQ(got->exit_code, 0);

  // Cancelled before the batch: the first command is named as not run.
  auto before = exec({{"commands", {"echo one", "echo two"}}});
  // The cancel raised above is still set on the job, so this batch stops before its first command
  // and has no exit code to give.
  EXPECT_EQ(before.text, "$ echo one\n[已取消，未执行]\n\n（用户中止了这一批命令，后面的没有执行）");
  EXPECT_EQ(before.exit_code, std::nullopt);
}

TEST_F(ExecCommandsTest, SearchFilesSendsOneQuotedCommandLine) {
  struct Case {
    json args;
    const char* line;
  };
  // A path beginning with a dash gets "./" in front, and the pattern follows -e, so neither is
  // read as an option. A single quote is written as '\'' in the shell: close the quotes, add an
  // escaped quote, open them again.
  const Case cases[] = {
      {{{"path", "/etc"}, {"pattern", "*.conf"}}, "find '/etc' -name '*.conf' -maxdepth 6 2>/dev/null | head -100"},
      {{{"path", "-d"}, {"pattern", "-x'y"}, {"by", "content"}},
       "grep -rn --binary-files=without-match -m 3 -I -e '-x'\\''y' -- './-d' 2>/dev/null | head -100"},
  };
  for (const auto& c : cases) {
    fake->commands.clear();
    fake->timeouts.clear();
    auto got = scripted_tool("search_files", c.args);
    ASSERT_EQ(fake->commands.size(), 1u);
    EXPECT_EQ(fake->commands[0], c.line);
    // The search has its own limit of 30 seconds, not the minute that exec_commands defaults to.
    EXPECT_EQ(whole_seconds(fake->timeouts[0]), 30u);
    EXPECT_TRUE(got.ok);
  }
  // The path ends up quoted in the find line, where the script's answer finds the word and throws.
  auto lost = scripted_tool("search_files", {{"path", "lost"}, {"pattern", "x"}});
  EXPECT_EQ(lost.text, "搜索失败: " + AppError(ErrorKind::Ssh, "通道已关闭").display());
}

// Tool names are matched with their letter case. A session id that is not known and no session at
// all are different errors: the first names the id, the second asks for a connection.
TEST_F(ExecCommandsTest, TargetSessionErrorsAndUnknownTools) {
  EXPECT_EQ(run(execute_tool(env, "Exec_Commands", {})).text, "未知工具 Exec_Commands");
  EXPECT_EQ(run(execute_tool(env, "redis_command", {})).text, "未知工具 redis_command");
  env.scope.session_id = "S-scripted";
  EXPECT_EQ(run(execute_tool(env, "read_file", {{"path", "/x"}})).text,
            "文件系统不可用: " + AppError(ErrorKind::Unsupported, "没有文件系统").display());
  env.scope.session_id = "S-gone";
  auto gone = exec({{"commands", {"ls"}}});
  // rfind from position 0 tests the beginning of the text; what follows the prefix is left open
  // apart from the id.
  EXPECT_EQ(gone.text.rfind("会话不存在: ", 0), 0u) << gone.text;
  EXPECT_NE(gone.text.find("S-gone"), std::string::npos);
  env.scope.session_id.reset();
  auto none = exec({{"commands", {"ls"}}});
  EXPECT_EQ(none.text, "当前没有已连接的会话。请先在资产树连接一台机器，或让用户指定目标。");
  EXPECT_EQ(none.exit_code, 1);
}

}  // namespace
}  // namespace pelorix::ai
