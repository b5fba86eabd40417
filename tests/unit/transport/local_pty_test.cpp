// Local pseudo-terminal shells: input, output, size, start failures, the
// end of the shell, and a read side that reads only when asked.
#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "transport/local_transport.hpp"

namespace pelorix {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::error_of;
using test::run_async;

// Reads until `needle` shows up in the output (or the shell ends); answers
// everything read, ending with "<exit:N>" / "<exit:none>" when it ended.
awaitable<std::string> read_until(ShellHandle& shell, std::string needle) {
  std::string seen;
  while (seen.find(needle) == std::string::npos) {
    ShellEvent ev = co_await shell.read();
    if (ev.kind == ShellEvent::Kind::Exit) {
      seen += ev.exit_code ? "<exit:" + std::to_string(*ev.exit_code) + ">" : std::string("<exit:none>");
      break;
    }
    seen += ev.bytes;
  }
  co_return seen;
}

std::shared_ptr<LocalTransport> sh() { return std::make_shared<LocalTransport>(std::string("/bin/sh")); }

TEST(LocalPty, ShellEchoesInputReportsItsSizeAndExitStatus) {
  run_async([]() -> awaitable<void> {
    auto shell = co_await sh()->open_shell(80, 24);
    EXPECT_EQ(shell->kind(), "local");
    co_await shell->write("stty size; echo \"$TERM\"; echo mark-$((40+2))\n");
    std::string out = co_await read_until(*shell, "mark-42");
    EXPECT_NE(out.find("24 80"), std::string::npos) << out;
    EXPECT_NE(out.find("xterm-256color"), std::string::npos) << out;

    co_await shell->resize(100, 30);
    co_await shell->write("stty size\n");
    out = co_await read_until(*shell, "30 100");
    EXPECT_NE(out.find("30 100"), std::string::npos) << out;

    co_await shell->write("exit 7\n");
    out = co_await read_until(*shell, "<exit:");
    EXPECT_NE(out.find("<exit:7>"), std::string::npos) << out;
    ShellEvent again = co_await shell->read();  // the end stays the end
    EXPECT_EQ(again.kind, ShellEvent::Kind::Exit);
  }());
}

TEST(LocalPty, KilledShellEndsWithoutExitStatus) {
  run_async([]() -> awaitable<void> {
    auto shell = co_await sh()->open_shell(80, 24);
    shell->kill();
    std::string out = co_await read_until(*shell, "<exit:");
    EXPECT_NE(out.find("<exit:none>"), std::string::npos) << out;
  }());
}

TEST(LocalPty, StartFailuresNameTheFailedStep) {
  struct Case {
    std::optional<std::string> shell;
    std::string start_dir;
    std::string text_start;
  };
  const Case cases[] = {
      {"/bin/sh", "/nonexistent-start-dir", "shell 启动失败: chdir /nonexistent-start-dir"},
      {"/nonexistent/shell", "/", "shell 启动失败: exec /nonexistent/shell"},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<LocalTransport>(c.shell);
    t->set_start_dir(c.start_dir);
    auto err = error_of([&] { run_async(t->open_shell(80, 24)); });
    ASSERT_TRUE(err) << c.text_start;
    EXPECT_EQ(err->kind(), ErrorKind::Internal);
    EXPECT_EQ(err->text().rfind(c.text_start, 0), 0u) << err->text();
  }
}

TEST(LocalPty, CancelledReadLosesNoOutput) {
  run_async([]() -> awaitable<void> {
    auto shell = co_await sh()->open_shell(80, 24);
    auto ex = co_await asio::this_coro::executor;
    // Read the prompt away, then let reads be cancelled by a timer until
    // one is cancelled with nothing to show.
    for (bool cancelled = false; !cancelled;) {
      asio::steady_timer timer(ex, 200ms);
      auto r = co_await (shell->read() || timer.async_wait(asio::use_awaitable));
      cancelled = r.index() == 1;
    }
    co_await shell->write("echo after-$((1+1))\n");
    std::string out = co_await read_until(*shell, "after-2");
    EXPECT_NE(out.find("after-2"), std::string::npos) << out;
    shell->kill();
  }());
}

TEST(LocalPty, UnreadOutputHoldsTheCommandBack) {
  test::TempDir dir;
  std::string flag = dir / "finished";
  auto t = sh();
  run_async([&]() -> awaitable<void> {
    auto stream = co_await local_build_shell_command(*t, "yes | head -c 2000000; touch " + flag, 80, 24);
    // Nobody reads: the terminal fills up and the command must wait.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(std::filesystem::exists(flag));
    std::size_t total = 0;
    for (;;) {
      ShellEvent ev = co_await stream->read();
      if (ev.kind == ShellEvent::Kind::Exit) {
        EXPECT_EQ(ev.exit_code, 0u);
        break;
      }
      total += ev.bytes.size();
    }
    EXPECT_GE(total, 2000000u);
    EXPECT_TRUE(std::filesystem::exists(flag));
  }());
}

}  // namespace
}  // namespace pelorix
