// The command and file tools over a real sshd: the same texts as on the
// server host, through the SSH transport's exec and SFTP.
#include <gtest/gtest.h>

#include "ai/tools/job_registry.hpp"
#include "ai/tools/tool_executor.hpp"
#include "session/registry.hpp"
#include "ssh/connect_fixture.hpp"

namespace pelorix::ai {
namespace {

using namespace ssh::test;

// Runs the tools over a live SSH connection to a test server. SetUp prepares a directory with one
// known file, and calls() connects, registers the transport under the session id that the tool
// environment names, executes the calls in order and disconnects. The job context belongs to the
// fixture, so what the tools recorded can still be checked after calls() has returned.
class SshToolsTest : public SshPeerTest {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    write_file(dir_ + "/hello.txt", "你好\n");
    // The test process created these files, so they are handed over to kUser.
    sh("chown -R " + std::string(kUser) + " " + dir_);
  }
  void TearDown() override {
    sh("rm -rf " + dir_);
  }

  // Runs each call on one connection registered as session S-ssh.
  std::vector<ToolOutcome> calls(const std::vector<std::pair<std::string, json>>& list) {
    return run_async<std::vector<ToolOutcome>>([&]() -> awaitable<std::vector<ToolOutcome>> {
      auto connecting = ssh_connect(params(), "S-ssh", known_, shown_);  // not inside co_await (GCC 12)
      std::shared_ptr<Transport> t = co_await std::move(connecting);
      auto sessions = std::make_shared<session::SessionRegistry>();
      sessions->sessions.put("S-ssh",
                             std::make_shared<session::Session>("S-ssh", "ssh", AssetKind::Ssh, std::nullopt, t, 0, 0));
      ToolEnv env;
      env.sessions = sessions;
      env.scope.session_id = "S-ssh";
      env.job = job_;
      std::vector<ToolOutcome> out;
      for (const auto& [name, args] : list) {
        auto outcome = co_await execute_tool(env, name, args);
        out.push_back(std::move(outcome));
      }
      co_await t->disconnect();
      co_return out;
    });
  }

  std::string dir_;
  std::shared_ptr<AiJobContext> job_ = ai_job_context_new("01JOBSSHTOOLS0000000000000");
};

TEST_F(SshToolsTest, ExecCommandsAndReadFileGiveTheirTexts) {
  auto got = calls({{"exec_commands", {{"commands", {"echo hi; echo err >&2; exit 2"}}}},
                    {"read_file", {{"path", dir_ + "/hello.txt"}}},
                    {"read_file", {{"path", dir_ + "/missing.txt"}}}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "$ echo hi; echo err >&2; exit 2\nhi\n[stderr]\nerr\n\n[exit_code=2]\n");
  EXPECT_EQ(got[0].exit_code, 2);
  // A command that exits with 2 is still a successful tool call; the status is reported in the
  // text and in exit_code.
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[1].text, "你好\n");
  // Finding the prefix at position 0 is a starts-with test, which leaves the rest of the message
  // open.
  EXPECT_EQ(got[2].text.rfind("读取失败: ", 0), 0u) << got[2].text;
  // A read that failed is recorded too.
  EXPECT_TRUE(job_->tool_state.has_read(dir_ + "/missing.txt"));
}

}  // namespace
}  // namespace pelorix::ai
