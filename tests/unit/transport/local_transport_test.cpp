// LocalTransport: one-shot commands, shell choice, locale and the transport
// identity that sessions rely on.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "transport/local_env.hpp"
#include "transport/local_transport.hpp"

namespace pelorix {
namespace {

using namespace std::chrono_literals;
using test::error_of;
using test::run_async;
using test::sh;
using test::ScopedEnv;

ExecOutput run(const std::shared_ptr<LocalTransport>& t, std::string cmd, std::chrono::nanoseconds timeout = 30s) {
  return run_async(t->exec(std::move(cmd), timeout));
}

bool process_gone(pid_t pid) {
  // A zombie still answers kill(0); only its /proc state tells.
  for (int i = 0; i < 100; ++i) {
    std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty() || stat.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(LocalExec, ReportsOutputAndHowTheCommandEnded) {
  struct Case {
    const char* command;
    const char* out;
    const char* err;
    std::optional<int> exit_code;
  };
  const Case cases[] = {
      {"echo hi", "hi\n", "", 0},
      {"echo oops >&2; exit 3", "", "oops\n", 3},  // non-zero exit is a result, not an error
      {"echo before; kill -9 $$", "before\n", "", std::nullopt},
      {"printf '\\377ok'", "\xEF\xBF\xBDok", "", 0},  // invalid UTF-8 is replaced
  };
  auto t = sh();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ExecOutput r = run(t, c.command);
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_FALSE(r.truncated);
  }
}

TEST(LocalExec, OutputOverTheCapIsTruncatedAndTheCommandStillCompletes) {
  ExecOutput r = run(sh(), "head -c 10485760 /dev/zero; echo done >&2");
  EXPECT_GE(r.stdout_text.size(), 4194304u);
  EXPECT_LE(r.stdout_text.size(), 4194304u + 8191u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.stderr_text, "done\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(LocalExec, BackgroundJobHoldingStdoutDoesNotHoldTheResult) {
  // The job keeps the pipe open for 300 s; the result must come once the
  // shell itself has exited, with what it printed.
  ExecOutput r = run(sh(), "sleep 300 & echo $!", 120s);
  pid_t job = std::stoi(r.stdout_text);
  ::kill(job, SIGKILL);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_LT(r.duration_ms, 60000u);
}

TEST(LocalExec, TimeoutKillsTheWholeProcessGroup) {
  test::TempDir dir;
  std::string pidfile = dir / "job.pid";
  auto err = error_of([&] { run(sh(), "sleep 300 & echo $! > " + pidfile + "; wait", 1500ms); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::Timeout);
  EXPECT_EQ(err->text(), "命令超时（1s）");
  pid_t job = std::stoi(test::read_file(pidfile));
  EXPECT_TRUE(process_gone(job)) << "background job " << job << " survived the timeout";
}

TEST(LocalExec, StartsInTheStartDirectoryOrFallsBackToTheServers) {
  test::TempDir dir;
  auto t = sh();
  t->set_start_dir(dir.path().string());
  EXPECT_EQ(run(t, "pwd -P").stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
  t->set_start_dir((dir / "missing"));
  EXPECT_EQ(run(t, "pwd -P").stdout_text, std::filesystem::canonical(std::filesystem::current_path()).string() + "\n");
}

TEST(LocalExec, ChoosesTheShellProgram) {
  ScopedEnv no_shell("SHELL", std::nullopt);
  EXPECT_EQ(run(std::make_shared<LocalTransport>(), "echo $0").stdout_text, "/bin/sh\n");
  {
    ScopedEnv shell("SHELL", "/bin/bash");
    EXPECT_EQ(run(std::make_shared<LocalTransport>(), "echo $0").stdout_text, "/bin/bash\n");
  }
  auto missing = std::make_shared<LocalTransport>(std::string("/nonexistent/shell"));
  auto err = error_of([&] { run(missing, "true"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind(), ErrorKind::Io);
}

TEST(LocalLocale, ForcesUtf8OnlyWhenNoLocaleVariableHoldsText) {
  struct Case {
    std::optional<std::string> lc_all, lc_ctype, lang;
    std::optional<std::string> forced;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "C.UTF-8"},
      {" ", "\t", "", "C.UTF-8"},
      {std::nullopt, std::nullopt, "POSIX", std::nullopt},  // not inspected for a character set
      {std::nullopt, "zh_CN.GBK", std::nullopt, std::nullopt},
      {"C", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv a("LC_ALL", c.lc_all), b("LC_CTYPE", c.lc_ctype), l("LANG", c.lang);
    EXPECT_EQ(local_locale_env(), c.forced);
  }
  ScopedEnv a("LC_ALL", std::nullopt), b("LC_CTYPE", std::nullopt), l("LANG", std::nullopt);
  EXPECT_EQ(run(sh(), "printf %s \"$LANG\"").stdout_text, "C.UTF-8");
}

TEST(LocalTransportIdentity, IsLocalAliveAndTracksNoDirectory) {
  std::shared_ptr<Transport> t = sh();
  EXPECT_EQ(t->kind(), AssetKind::Local);
  EXPECT_TRUE(t->is_alive());
  t->set_cwd("/tmp");
  EXPECT_EQ(t->cwd(), std::nullopt);
  EXPECT_NE(transport_as<LocalTransport>(t), nullptr);
  EXPECT_GE(run_async(t->probe()), 1ms);
  run_async(t->disconnect());
  EXPECT_TRUE(t->is_alive());
}

}  // namespace
}  // namespace pelorix
