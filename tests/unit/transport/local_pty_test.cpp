// Local pseudo-terminal shells: input, output, size, start failures, the
// end of the shell, a read side that reads only when asked, and an input
// queue that waits on a shell without holding a thread.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "background_writes.hpp"
#include "base/race.hpp"
#include "test_support.hpp"
#include "transport/local_pty.hpp"
#include "transport/local_transport.hpp"

namespace pelorix {
namespace {

using namespace std::chrono_literals;
using test::all_done;
using test::error_of;
using test::eventually;
using test::run_async;
using test::sh;
using test::write_in_background;
using test::WriteOutcome;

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

TEST(LocalPty, ShellEchoesInputReportsItsSizeAndExitStatus) {
  run_async([]() -> awaitable<void> {
    auto local = sh();
    auto shell = co_await local->open_shell(80, 24);
    EXPECT_EQ(shell->kind(), AssetKind::Local);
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
    auto local = sh();
    auto shell = co_await local->open_shell(80, 24);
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

// As a login over SSH does: a home that cannot be entered (a system user
// whose home was never made) starts the shell in / with a notice, where a
// start directory the asset names still fails the start (above).
TEST(LocalPty, AHomeThatCannotBeEnteredStartsTheShellInRootWithANotice) {
  const char* saved = std::getenv("HOME");
  const std::string home = saved ? saved : "";
  ::setenv("HOME", "/nonexistent-home-of-a-system-user", 1);
  auto local = std::make_shared<LocalTransport>(std::string("/bin/sh"));
  if (saved) ::setenv("HOME", home.c_str(), 1);
  run_async([](std::shared_ptr<LocalTransport> local) -> awaitable<void> {
    auto shell = co_await local->open_shell(80, 24);
    co_await shell->write("echo \"in-[$(pwd)]\"\n");
    std::string out = co_await read_until(*shell, "in-[/]");
    EXPECT_NE(out.find("无法进入主目录 /nonexistent-home-of-a-system-user: No such file or directory，已在 / 启动\r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("in-[/]"), std::string::npos) << out;
    shell->kill();
  }(local));
}

TEST(LocalPty, CancelledReadLosesNoOutput) {
  run_async([]() -> awaitable<void> {
    auto local = sh();
    auto shell = co_await local->open_shell(80, 24);
    auto ex = co_await asio::this_coro::executor;
    // Read the prompt away, then let reads be cancelled by a timer until
    // one is cancelled with nothing to show.
    for (bool cancelled = false; !cancelled;) {
      asio::steady_timer timer(ex, 200ms);
      auto r = co_await race(shell->read(), timer.async_wait(asio::use_awaitable));
      cancelled = r.index() == 1;
    }
    co_await shell->write("echo after-$((1+1))\n");
    std::string out = co_await read_until(*shell, "after-2");
    EXPECT_NE(out.find("after-2"), std::string::npos) << out;
    shell->kill();
  }());
}

// A read still waiting when the last handle goes ends with the shell's end
// rather than wait for good (and keep its runtime busy).
TEST(LocalPty, DroppingTheHandleEndsTheWaitingRead) {
  auto shell = run_async(sh()->open_shell(80, 24));
  asio::io_context io;
  std::optional<ShellEvent::Kind> last;
  asio::co_spawn(
      io,
      [raw = shell.get(), &last]() -> awaitable<void> {
        for (;;) {
          ShellEvent ev = co_await raw->read();
          last = ev.kind;
          if (ev.kind == ShellEvent::Kind::Exit) co_return;
        }
      },
      asio::detached);
  io.run_for(1s);  // the prompt is taken; the next read waits on an idle shell
  ASSERT_EQ(last, ShellEvent::Kind::Output);
  shell.reset();
  for (auto until = std::chrono::steady_clock::now() + 5s;
       last != ShellEvent::Kind::Exit && std::chrono::steady_clock::now() < until;)
    io.run_for(50ms);
  EXPECT_EQ(last, ShellEvent::Kind::Exit);
}

TEST(LocalPty, UnreadOutputHoldsTheCommandBack) {
  test::TempDir dir;
  std::string flag = dir / "finished";
  auto t = sh();
  run_async([&]() -> awaitable<void> {
    const std::string command = "yes | head -c 2000000; touch " + flag;
    auto stream = co_await local_build_shell_command(*t, command, 80, 24);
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

// The shell's exit ends the stream even while a background job it left
// still holds the terminal open, with the output written before it.
TEST(LocalPty, ExitEndsTheStreamThoughABackgroundJobHoldsTheTerminal) {
  auto t = sh();
  run_async([&]() -> awaitable<void> {
    auto stream = co_await local_build_shell_command(*t, "sleep 30 & echo started; exit 3", 80, 24);
    const auto began = std::chrono::steady_clock::now();
    std::string out = co_await read_until(*stream, "<exit:");
    EXPECT_NE(out.find("started"), std::string::npos) << out;
    EXPECT_NE(out.find("<exit:3>"), std::string::npos) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  }());
}

// While nobody reads (after the first read, which starts the output side),
// the shell still gets well ahead (the output side keeps draining the
// terminal into its read-ahead), and what it wrote meanwhile arrives whole
// and in order.
TEST(LocalPty, ShellGetsAheadWhileTheConsumerIsBusy) {
  constexpr std::size_t kBytes = 100000;  // more than one burst and the terminal's buffer hold
  test::TempDir dir;
  std::string flag = dir / "written";
  auto t = sh();
  run_async([&]() -> awaitable<void> {
    const std::string command = "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' x; touch " + flag;
    auto stream = co_await local_build_shell_command(*t, command, 80, 24);
    std::string got;
    if (ShellEvent first = co_await stream->read(); first.kind == ShellEvent::Kind::Output) got = first.bytes;
    bool written = co_await eventually([&] { return std::filesystem::exists(flag); }, 5s);
    EXPECT_TRUE(written) << "the shell waits although the read-ahead has room";
    for (;;) {
      ShellEvent ev = co_await stream->read();
      if (ev.kind == ShellEvent::Kind::Exit) break;
      got += ev.bytes;
    }
    EXPECT_EQ(got, std::string(kBytes, 'x'));
  }());
}

// More waiting writers than the blocking pool has threads: none of them
// may hold a thread, and their bytes land whole and in the order written.
TEST(LocalPtyInput, WritesWaitingOnAShellThatDoesNotReadHoldNoThreadAndLandInOrder) {
  test::TempDir dir;
  const std::string go = dir / "go", out = dir / "out";
  constexpr int kWriters = 64;
  constexpr std::size_t kBytes = 20000;
  auto t = sh();
  run_async([&]() -> awaitable<void> {
    std::string command = "stty raw -echo; echo ready; while [ ! -e " + go + " ]; do sleep 0.05; done; exec cat > " + out;
    auto shell = co_await local_build_shell_command(*t, std::move(command), 80, 24);
    co_await read_until(*shell, "ready");
    auto ex = co_await asio::this_coro::executor;
    std::vector<WriteOutcome> outs(kWriters);
    for (int i = 0; i < kWriters; ++i)
      asio::co_spawn(ex, write_in_background(shell, std::string(kBytes, static_cast<char>('!' + i)), outs[i]),
                     asio::detached);

    auto ran = std::make_shared<std::atomic<bool>>(false);
    asio::post(blocking_pool(), [ran] { ran->store(true); });
    bool pool_free = co_await eventually([&] { return ran->load(); }, 2000ms);
    EXPECT_TRUE(pool_free) << "a waiting write holds a thread of the blocking pool";
    bool first_done = co_await eventually([&] { return outs[0].done; }, 300ms);
    EXPECT_FALSE(first_done) << "the shell reads nothing yet";
    EXPECT_TRUE(shell->input_waiting());

    test::write_file(go, "");
    bool finished = co_await eventually([&] { return all_done(outs); }, 20s);
    EXPECT_TRUE(finished);
    for (const auto& o : outs) EXPECT_FALSE(o.error);
    EXPECT_FALSE(shell->input_waiting());
    const std::size_t total = kWriters * kBytes;
    auto all_there = [&] {
      std::error_code ec;
      return std::filesystem::file_size(out, ec) >= total && !ec;
    };
    co_await eventually(all_there, 20s);
    shell->kill();
    std::string got = test::read_file(out);
    EXPECT_EQ(got.size(), total);
    for (int i = 0; i < kWriters && got.size() == total; ++i)
      EXPECT_EQ(got.substr(i * kBytes, kBytes), std::string(kBytes, static_cast<char>('!' + i))) << "write " << i;
  }());
}

TEST(LocalPtyInput, KillFailsTheWaitingWriteEveryQueuedOneAndLaterOnes) {
  auto t = sh();
  run_async([&]() -> awaitable<void> {
    auto shell = co_await local_build_shell_command(*t, "stty raw -echo; echo ready; sleep 3600", 80, 24);
    co_await read_until(*shell, "ready");
    auto ex = co_await asio::this_coro::executor;
    std::vector<WriteOutcome> outs(4);
    for (auto& o : outs) asio::co_spawn(ex, write_in_background(shell, std::string(300000, 'x'), o), asio::detached);
    bool finished = co_await eventually([&] { return all_done(outs); }, 200ms);
    EXPECT_FALSE(finished);

    shell->kill();
    finished = co_await eventually([&] { return all_done(outs); }, 5s);
    EXPECT_TRUE(finished);
    for (const auto& o : outs) EXPECT_EQ(o.error, ErrorKind::Io);
    EXPECT_FALSE(shell->input_waiting());
    WriteOutcome later;
    co_await write_in_background(shell, "x", later);
    EXPECT_EQ(later.error, ErrorKind::Io);
  }());
}

// A shell that takes no input: a write ends once nothing was taken for the
// limit, and writes queued behind a stuck one end with it, each counted
// from when it began rather than one limit after another.
TEST(LocalPtyInput, WritesEndOnceTheShellTakesNothingForTheLimit) {
  constexpr auto kLimit = 800ms;
  run_async([&]() -> awaitable<void> {
    PtySpawn spawn;
    spawn.program = "/bin/sh";
    spawn.args = {"-c", "stty raw -echo; echo ready; sleep 3600"};
    spawn.input_stall = kLimit;
    auto starting = offload([spawn] { return LocalPty::start(spawn); });
    std::shared_ptr<ShellHandle> shell = co_await std::move(starting);
    co_await read_until(*shell, "ready");
    auto ex = co_await asio::this_coro::executor;
    const auto began = std::chrono::steady_clock::now();
    std::vector<WriteOutcome> outs(3);
    for (auto& o : outs) asio::co_spawn(ex, write_in_background(shell, std::string(300000, 'x'), o), asio::detached);
    bool finished = co_await eventually([&] { return all_done(outs); }, 10s);
    EXPECT_TRUE(finished);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, kLimit);
    EXPECT_LT(took, 2 * kLimit) << "each queued write waited a limit of its own";
    for (const auto& o : outs) EXPECT_EQ(o.error, ErrorKind::Timeout);
    EXPECT_FALSE(shell->input_waiting());
    shell->kill();
  }());
}

}  // namespace
}  // namespace pelorix
