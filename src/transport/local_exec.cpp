// Local one-shot commands: spawn, collect, wait, time out.
#include "transport/local_exec.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include "transport/pidfd.hpp"
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/race.hpp"
#include "transport/child_spawn.hpp"

namespace pelorix {
namespace {

using Clock = std::chrono::steady_clock;

struct Collected {
  std::string bytes;
  bool truncated = false;
};

// Reads the pipe to its end in 8 KiB reads. A chunk is kept while fewer
// than `cap` bytes are held, so the cap can be passed by one read; later
// chunks are dropped but still read, so the child never blocks on a full
// pipe. A read error or a cancel ends the collection like the end.
awaitable<void> local_collect_output(asio::posix::stream_descriptor& pipe, std::size_t cap, Collected& out) {
  std::array<char, 8192> buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      if (out.bytes.size() < cap)
        out.bytes.append(buf.data(), n);
      else
        out.truncated = true;
    }
    if (ec) co_return;
  }
}

// True when the child exited before `deadline`.
awaitable<bool> wait_exit_until(asio::posix::stream_descriptor& pidfd, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto racing = race(pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable),
                     timer.async_wait(asio::use_awaitable));
  auto first = co_await std::move(racing);
  co_return first.index() == 0;
}

struct Started {
  pid_t pid = -1;
  int pidfd = -1, out = -1, err = -1;
};

int open_cloexec_pipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  ends[0] = fd_above_stdio(ends[0]);
  ends[1] = fd_above_stdio(ends[1]);
  return 0;
}

// Forks and execs the child; blocking (it waits for the exec), so it runs
// on the blocking pool.
Started spawn_command(const LocalExecSpec& spec) {
  int out[2], err[2];
  if (open_cloexec_pipe(out) != 0) throw AppError(ErrorKind::Io, std::strerror(errno));
  if (open_cloexec_pipe(err) != 0) {
    int e = errno;
    close(out[0]);
    close(out[1]);
    throw AppError(ErrorKind::Io, std::strerror(e));
  }
  int devnull = fd_above_stdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1], devnull})
      if (fd >= 0) close(fd);
  };
  if (devnull < 0) {
    int e = errno;
    close_all();
    throw AppError(ErrorKind::Io, std::strerror(e));
  }

  ChildSpec cs;
  cs.program = spec.program;
  cs.args = {"-lc", spec.command};
  std::error_code ec;
  if (!spec.start_dir.empty() && std::filesystem::is_directory(spec.start_dir, ec)) cs.start_dir = spec.start_dir;
  if (spec.force_lang) cs.env_set.push_back("LANG=" + *spec.force_lang);
  cs.own_process_group = true;
  cs.stdin_fd = devnull;
  cs.stdout_fd = out[1];
  cs.stderr_fd = err[1];

  StartedChild started;
  try {
    started = start_child(std::move(cs));
  } catch (...) {
    close_all();
    throw;
  }
  close(out[1]);
  close(err[1]);
  close(devnull);
  if (started.pid < 0) {
    close(out[0]);
    close(err[0]);
    throw AppError(ErrorKind::Io, started.start_error);
  }
  return Started{started.pid, started.pidfd, out[0], err[0]};
}

Clock::time_point deadline_after(Clock::time_point now, std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return now;
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace

awaitable<ExecOutput> local_exec(LocalExecSpec spec) {
  auto start = Clock::now();
  auto ex = co_await asio::this_coro::executor;
  Started child = co_await offload([&spec] { return spawn_command(spec); });
  auto deadline = deadline_after(Clock::now(), spec.timeout);

  asio::posix::stream_descriptor out_pipe(ex, child.out), err_pipe(ex, child.err), pidfd(ex, child.pidfd);
  Collected out, err;
  std::optional<bool> exited;

  // Waits for the exit, then gives the collectors the grace to finish.
  auto watch = [&]() -> awaitable<void> {
    exited = co_await wait_exit_until(pidfd, deadline);
    if (!*exited) co_return;
    asio::steady_timer grace(ex, std::min(deadline, Clock::now() + kLocalDrainGrace));
    co_await grace.async_wait(asio::use_awaitable);
  };

  try {
    // A failed wait for the exit ends this at once (and the child below).
    auto racing = race(both(local_collect_output(out_pipe, kLocalStdoutCap, out),
                            local_collect_output(err_pipe, kLocalStderrCap, err)),
                       watch());
    co_await std::move(racing);
    if (!exited) exited = co_await wait_exit_until(pidfd, deadline);
  } catch (const boost::system::system_error& e) {
    // Waiting failed: leave nothing running behind the error.
    ::kill(-child.pid, SIGKILL);
    pidfd_send_signal(child.pidfd, SIGKILL, nullptr, 0);
    reap_child(child.pid);
    throw AppError(ErrorKind::Io, e.code().message());
  }

  if (!*exited) {
    // The whole group goes, so a timed-out command leaves no job behind.
    ::kill(-child.pid, SIGKILL);
    pidfd_send_signal(child.pidfd, SIGKILL, nullptr, 0);
    boost::system::error_code ec;
    co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    reap_exit_status(child.pidfd);
    throw AppError(ErrorKind::Timeout, fmt::format("命令超时（{}s）", whole_seconds(spec.timeout)));
  }

  ExecOutput result;
  result.exit_code = reap_exit_status(child.pidfd);
  result.stdout_text = utf8_lossy(out.bytes);
  result.stderr_text = utf8_lossy(err.bytes);
  result.truncated = out.truncated || err.truncated;
  result.duration_ms = whole_millis(Clock::now() - start);
  co_return result;
}

}  // namespace pelorix
