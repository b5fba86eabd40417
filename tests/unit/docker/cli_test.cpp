// The docker command line is what runs on a user's target: quoting slips,
// a value read as a flag, or a failure taken for a success show up here as
// an exact line or an exact outcome.
#include <gtest/gtest.h>

#include "docker/cli.hpp"
#include "support/scripted_transport.hpp"
#include "docker/stream_tab.hpp"
#include "vault/vault_fixture.hpp"

using namespace pelorix;
using namespace pelorix::docker;
using test::exited;
using test::ScriptedTransport;
using vault::testing::run;
using vault::testing::run_error;

// Checks the docker command lines from the smallest part up: quoting one value, joining words into
// a line, then running the line through a scripted transport that records it. The quote form is
// chosen by the target's shell and applied to names and values, while plain words go in bare. The
// last test feeds canned exit codes and output to run_docker and compares either the returned
// stdout or the full error text. No real docker is started, so the recorded commands are the
// evidence.
TEST(DockerShellWord, EachFormKeepsAnyValueOneLiteralWord) {
  struct Case {
    std::string value, posix, powershell;
  };
  const Case cases[] = {
      {"web", "'web'", "'web'"},
      {"", "''", "''"},
      {"my app", "'my app'", "'my app'"},
      {"it's", "'it'\\''s'", "'it''s'"},
      {"$(rm -rf /);`id`", "'$(rm -rf /);`id`'", "'$(rm -rf /);`id`'"},
      // PowerShell ends a literal at a typographic quote as well.
      {"a\u2019b\u2018c", "'a\u2019b\u2018c'", "'a\u2019\u2019b\u2018\u2018c'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(shell_word(c.value, QuoteForm::Posix), c.posix);
    EXPECT_EQ(shell_word(c.value, QuoteForm::PowerShell), c.powershell);
  }
  // Of these three kinds only Winrm gets PowerShell quoting. A wrong choice breaks on the first
  // value with a single quote, which PowerShell doubles and a POSIX shell closes, escapes and
  // reopens.
  EXPECT_EQ(quote_form_for(AssetKind::Winrm), QuoteForm::PowerShell);
  EXPECT_EQ(quote_form_for(AssetKind::Ssh), QuoteForm::Posix);
  EXPECT_EQ(quote_form_for(AssetKind::Local), QuoteForm::Posix);
}

TEST(DockerArgs, ANameStartingWithADashIsRefusedBeforeAnythingRuns) {
  for (std::string bad : {"-", "--privileged", "-v/:/host"}) {
    SCOPED_TRACE(bad);
    auto t = std::make_shared<ScriptedTransport>();
    auto e = run_error(docker_exec_sh(t, QuoteForm::Posix, bad, "id", std::chrono::seconds(1)));
    EXPECT_EQ(e.kind(), ErrorKind::BadParam);
    EXPECT_NE(e.display().find(bad), std::string::npos);
    // An error raised after the command was sent would pass the kind check above, so the empty
    // record is what proves the refusal came first.
    EXPECT_TRUE(t->commands.empty());
    EXPECT_THROW(docker_logs_tab_args(bad, 1), AppError);
  }
  // A dash inside a name, or a shell command that starts with one, is fine.
  DockerArgs ok(QuoteForm::Posix);
  // The dash rule belongs to name() alone: value() takes "-x" and quotes it, and word() adds "-c"
  // without quotes.
  ok.word("exec").name("a-b").word("sh").word("-c").value("-x");
  EXPECT_EQ(ok.command_line(), "docker exec 'a-b' sh -c '-x'");
}

TEST(DockerArgs, TabAndExecLinesQuoteTheContainerForTheTargetShell) {
  // Each inner quote becomes '\'' (close, escaped quote, reopen). The name ends in a quote, so the
  // closing quote of the whole word follows directly and the line shows '\'''.
  EXPECT_EQ(docker_exec_tab_args("my 'app'").command_line(), "docker exec -it 'my '\\''app'\\''' sh");
  EXPECT_EQ(docker_logs_tab_args("web", 0).command_line(), "docker logs -f --tail 0 'web'");
  auto t = std::make_shared<ScriptedTransport>();
  run(docker_exec_sh(t, QuoteForm::PowerShell, "O'Neil", "ls -1a '/tmp'", std::chrono::seconds(1)));
  ASSERT_EQ(t->commands.size(), 1u);
  // The whole script is one PowerShell literal, so the quotes around /tmp are doubled. PowerShell
  // halves them again, and the sh inside the container still sees '/tmp' quoted.
  EXPECT_EQ(t->commands[0], "docker exec 'O''Neil' sh -c 'ls -1a ''/tmp'''");
}

namespace {
ExecOutput truncated(ExecOutput out) {
  out.truncated = true;
  return out;
}
}  // namespace

TEST(RunDocker, ANonZeroExitFailsOnlyWhenStdoutIsBlank) {
  struct Case {
    const char* name;
    ExecOutput out;
    std::optional<std::string> error;  // the display text, or none for success
  };
  // In the flood case the cap covers the finished text: the escape byte is written as \x1B, so
  // "\x1B[31m" takes 8 bytes, the ellipsis takes 3 in UTF-8, and 4085 letters fill the rest of
  // 4096.
  const Case cases[] = {
      {"exit 1, only a line break", exited(1, "\n", "  Error: no such container: x\r\n"),
       "内部错误: docker 命令失败（1）: Error: no such container: x"},
      {"docker missing", exited(127, " \t\r\n", "sh: 1: docker: not found\n"),
       "内部错误: docker 命令失败（127）: sh: 1: docker: not found"},
      {"exit 1, one letter", exited(1, "x"), std::nullopt},
      {"inspect of an unknown container", exited(1, "[]\n", "Error: No such object"), std::nullopt},
      {"no exit status, nothing printed", exited(std::nullopt, ""), std::nullopt},
      {"exit 0, nothing printed", exited(0, ""), std::nullopt},
      {"output cut at the cap is still the answer", truncated(exited(0, "{\"ID\":\"c1\"}\n{\"ID")), std::nullopt},
      {"a flood of error output: its first 4 KiB as text", exited(1, "", "\x1b[31m" + std::string(2 << 20, 'e')),
       "内部错误: docker 命令失败（1）: \\x1B[31m" + std::string(4096 - 3 - 8, 'e') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<ScriptedTransport>();
    t->answers["docker"] = c.out;
    DockerArgs args(QuoteForm::Posix);
    args.word("inspect").name("x");
    if (c.error) {
      EXPECT_EQ(run_error(run_docker(t, args, std::chrono::seconds(1))).display(), *c.error);
    } else {
      // Output cut in the middle of a line is handed on as it is, so whoever parses it must cope
      // with a broken last line.
      EXPECT_EQ(run(run_docker(t, args, std::chrono::seconds(1))), c.out.stdout_text);  // untrimmed
    }
    // Exactly one command is expected in failing cases too, so a failed run is not tried again.
    EXPECT_EQ(t->commands, std::vector<std::string>{"docker inspect 'x'"});
  }
}

