// Local pseudo-terminal shells: start-up through forkpty, the reader thread
// and its bounded read-ahead, the ordered input queue, resizes and the end
// of the shell.
#include "transport/local_pty.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include "transport/pidfd.hpp"
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.hpp"
#include "base/race.hpp"
#include "base/async_mutex.hpp"
#include "transport/child_spawn.hpp"

namespace pelorix {

namespace {
// A waiting read: its handler and the executor it resumes on.
struct ReadHandler {
  asio::any_completion_handler<void(std::exception_ptr, ShellEvent)> handler;
  asio::any_io_executor executor;
};

// How long a dropped shell gets to leave after the hang-up before it is killed.
constexpr int kHangupGraceMs = 5000;

// The executor is tracked, so the caller's io_context keeps running (and
// alive) until the reader thread has finished posting the result.
template <class Handler>
ReadHandler waiting_read(Handler handler) {
  auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  return ReadHandler{std::move(handler), std::move(ex)};
}

void complete(ReadHandler h, std::exception_ptr ep, ShellEvent ev) {
  auto ex = h.executor;
  asio::post(ex, [h = std::move(h.handler), ep, ev = std::move(ev)]() mutable { std::move(h)(ep, std::move(ev)); });
}

std::string errno_text() { return std::strerror(errno); }
}  // namespace

// While the consumer is busy, the reader goes on reading and keeps what
// arrives, up to this much, so the terminal keeps draining and the next
// reads take it without waiting on the thread; a consumer that stops
// pulling still stops the shell once this and the terminal's own buffer
// are full. A tab shown to many browsers has its pump off the CPU for
// longer stretches on a busy machine (each chunk wakes every channel's
// writer); a megabyte keeps the shell writing through them, where two
// bursts' worth stalled it.
constexpr std::size_t kReadAheadBytes = 1 << 20;
// The most one burst of reads takes from the terminal, and the most one
// read hands over: pieces stay the size they always were, so the heaps
// that hold them after a flood do not grow with the read-ahead.
constexpr std::size_t kBurstBytes = 64 << 10;

struct PtyCore {
  int master = -1;
  pid_t pid = -1;
  int pidfd = -1;
  int closing_fd = -1;  // the handle is gone: stays readable from then on

  std::mutex mu;  // guards everything below up to the next blank line
  std::condition_variable room;  // pending fell below kReadAheadBytes, or shutdown
  bool shutdown = false;
  bool ended = false;
  bool reaped = false;
  std::uint64_t seq = 0;
  std::optional<ReadHandler> waiter;
  std::deque<std::string> pending;  // bursts not taken yet; none while a read waits
  std::size_t pending_bytes = 0;
  ShellEvent final_event{ShellEvent::Kind::Exit, {}, std::nullopt, {}};

  std::mutex master_mu;  // the master's close, against resizes and writes

  ~PtyCore() {
    for (int fd : {pidfd, closing_fd})
      if (fd >= 0) close(fd);
  }

  template <class Handler>
  void start_read(Handler handler, std::shared_ptr<PtyCore> self) {
    std::unique_lock lk(mu);
    if (!pending.empty()) {
      const bool was_full = pending_bytes >= kReadAheadBytes;
      ShellEvent ev{ShellEvent::Kind::Output, take_pending_locked(), {}, {}};
      lk.unlock();
      if (was_full) room.notify_one();
      complete(waiting_read(std::move(handler)), nullptr, std::move(ev));
      return;
    }
    if (ended || waiter) {
      // A second concurrent read breaks the one-consumer contract; it gets
      // the end rather than a share of the stream.
      ShellEvent ev = final_event;
      lk.unlock();
      complete(waiting_read(std::move(handler)), nullptr, std::move(ev));
      return;
    }
    std::uint64_t my = ++seq;
    waiter.emplace(waiting_read(std::move(handler)));
    // The slot is taken from the erased handler: erasing it installs its
    // own forwarder in the original slot.
    auto slot = asio::get_associated_cancellation_slot(waiter->handler);
    if (slot.is_connected()) {
      std::weak_ptr<PtyCore> weak = self;
      slot.assign([weak, my](asio::cancellation_type) {
        if (auto c = weak.lock()) c->cancel_read(my);
      });
    }
  }

  // The oldest pending bursts, joined while they fit in one burst.
  std::string take_pending_locked() {
    std::string out = std::move(pending.front());
    pending.pop_front();
    while (!pending.empty() && out.size() + pending.front().size() <= kBurstBytes) {
      out += pending.front();
      pending.pop_front();
    }
    pending_bytes -= out.size();
    return out;
  }

  // Output that comes meanwhile stays pending for the next read.
  void cancel_read(std::uint64_t which) {
    std::unique_lock lk(mu);
    if (!waiter || seq != which) return;
    ReadHandler h = std::move(*waiter);
    waiter.reset();
    lk.unlock();
    complete(std::move(h), std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
             ShellEvent{});
  }

  // Hands output to the waiting read, or keeps it for the next one.
  void offer(std::string bytes) {
    std::unique_lock lk(mu);
    if (!waiter) {
      pending_bytes += bytes.size();
      pending.push_back(std::move(bytes));
      return;
    }
    ReadHandler h = std::move(*waiter);
    waiter.reset();
    lk.unlock();
    complete(std::move(h), nullptr, ShellEvent{ShellEvent::Kind::Output, std::move(bytes), {}, {}});
  }

  // Reaps the shell once it has exited; gives up when the handle goes away.
  std::optional<std::uint32_t> wait_exit() {
    pollfd p[2] = {{pidfd, POLLIN, 0}, {closing_fd, POLLIN, 0}};
    while (poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    if (!(p[0].revents & POLLIN)) return std::nullopt;
    return reap();
  }

  std::optional<std::uint32_t> reap() {
    siginfo_t info{};
    int r;
    do r = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
    while (r < 0 && errno == EINTR);
    std::lock_guard lk(mu);
    reaped = true;
    if (r == 0 && info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
    return std::nullopt;
  }

  // The end of the output: reads report Exit from now on, once what is
  // pending has been taken.
  void finish(std::string error) {
    auto code = wait_exit();
    std::unique_lock lk(mu);
    ended = true;
    final_event = ShellEvent{ShellEvent::Kind::Exit, {}, code, std::move(error)};
    if (!waiter) return;
    ReadHandler h = std::move(*waiter);
    waiter.reset();
    ShellEvent ev = final_event;
    lk.unlock();
    complete(std::move(h), nullptr, std::move(ev));
  }

  // After the handle is gone: closing the master hangs the shell up.
  void close_master_and_reap() {
    {
      std::lock_guard lk(master_mu);
      close(master);
      master = -1;
    }
    bool need_reap;
    {
      std::lock_guard lk(mu);
      need_reap = !reaped;
      ended = true;
    }
    if (auto h = std::unique_lock(mu); waiter) {
      ReadHandler w = std::move(*waiter);
      waiter.reset();
      h.unlock();
      complete(std::move(w), nullptr, final_event);
    }
    if (!need_reap) return;
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, kHangupGraceMs);
    while (r < 0 && errno == EINTR);
    if (r == 0) pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
    reap();
  }
};

namespace {

// Reads a burst: what the terminal has ready, up to kBurstBytes. Answers the
// bytes read, 0 at the end of the output (errno 0, or why), or -1 when
// nothing is ready after all.
ssize_t read_burst(int master, char* buf) {
  ssize_t n = ::read(master, buf, kBurstBytes);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -1;
    if (n == 0 || errno == EIO) errno = 0;  // EIO: the last subordinate side closed
    return 0;
  }
  // One read returns at most a few KiB however much the shell wrote; taking
  // what is already there too hands a flood over in fewer, larger pieces.
  // An end seen here is seen again by the next burst.
  auto got = static_cast<std::size_t>(n);
  while (got < kBurstBytes) {
    ssize_t more = ::read(master, buf + got, kBurstBytes - got);
    if (more <= 0) break;
    got += static_cast<std::size_t>(more);
  }
  return static_cast<ssize_t>(got);
}

// Body of the reader thread: reads while less than kReadAheadBytes wait to
// be taken, and hands each burst to the waiting read or to the pending bytes.
void pty_read_thread(std::shared_ptr<PtyCore> c) {
  for (;;) {
    {
      std::unique_lock lk(c->mu);
      c->room.wait(lk, [&] { return c->shutdown || (!c->ended && c->pending_bytes < kReadAheadBytes); });
      if (c->shutdown) break;
    }
    pollfd p[3] = {{c->master, POLLIN, 0}, {c->pidfd, POLLIN, 0}, {c->closing_fd, POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      c->finish(errno_text());
      continue;
    }
    if (p[2].revents) break;
    if (p[0].revents) {
      // The burst is read straight into the string handed on, made only
      // once output is there, so an idle shell's thread holds no buffer.
      std::string burst(kBurstBytes, '\0');
      ssize_t n = read_burst(c->master, burst.data());
      if (n > 0) {
        burst.resize(static_cast<std::size_t>(n));
        // A keystroke's echo should not hold a whole burst's storage.
        if (burst.size() < kBurstBytes / 4) burst.shrink_to_fit();
        c->offer(std::move(burst));
      } else if (n == 0) {
        c->finish(errno == 0 ? std::string() : errno_text());
      }
      continue;
    }
    // The shell exited and nothing is left to read; a background job that
    // still holds the terminal does not keep the shell's stream open.
    if (p[1].revents) c->finish({});
  }
  c->close_master_and_reap();
}

}  // namespace

// The input side of one terminal. Writes take turns in arrival order, so the
// bytes of two callers never mix; the turn holder writes the non-blocking
// master and, while the terminal buffer is full, awaits writability on the
// I/O runtime. A shell that takes no input therefore holds coroutines, never
// a thread of the blocking pool.
//
// The master belongs to the reader thread, which closes it once the handle
// is gone. A write holds only this input and can outlive the handle, so it
// reaches the master under the core's lock and fails once it is closed,
// rather than write to a descriptor number that may since have been reused.
// The descriptors a waiting write registers with the reactor are its own
// duplicates, closed when that wait ends.
class PtyInput {
 public:
  // Takes `closed_fd`, an eventfd, as its own.
  PtyInput(std::shared_ptr<PtyCore> core, int closed_fd) : core_(std::move(core)), closed_fd_(closed_fd) {}
  ~PtyInput() { ::close(closed_fd_); }
  PtyInput(const PtyInput&) = delete;
  PtyInput& operator=(const PtyInput&) = delete;

  awaitable<void> write(std::string bytes) {
    pending_.fetch_add(1);
    struct Done {
      std::atomic<int>& n;
      ~Done() { n.fetch_sub(1); }
    } done{pending_};
    // A free turn is taken on the spot: waiting for it would cost a trip
    // through the executor's queue on each keystroke. The turn is free only
    // when nobody waits for it, so this overtakes no one.
    auto turn = turn_.try_lock();
    if (!turn) turn.emplace(co_await turn_.lock());
    std::string_view left = bytes;
    while (!left.empty()) {
      if (closed_.load()) throw AppError(ErrorKind::Io, std::strerror(EIO));
      ssize_t n = write_master(left);
      if (n > 0) {
        left.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) throw AppError(ErrorKind::Io, errno_text());
      co_await until_room_or_closed();
    }
  }

  // Fails the running write and every queued one, and each later write.
  // Safe from any thread.
  void close() noexcept {
    closed_.store(true);
    eventfd_write(closed_fd_, 1);  // never drained: stays readable
  }

  bool waiting() const noexcept { return pending_.load() > 0; }

 private:
  static int dup_or_throw(int fd) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw AppError(ErrorKind::Io, errno_text());
    return copy;
  }

  ssize_t write_master(std::string_view bytes) {
    std::lock_guard lk(core_->master_mu);
    if (core_->master < 0) {
      errno = EIO;
      return -1;
    }
    return ::write(core_->master, bytes.data(), bytes.size());
  }

  int dup_master() {
    std::lock_guard lk(core_->master_mu);
    if (core_->master < 0) throw AppError(ErrorKind::Io, std::strerror(EIO));
    return dup_or_throw(core_->master);
  }

  // Each wait registers fresh duplicates: the reactor watches edges, and a
  // descriptor kept registered across waits could miss the one that came
  // between a short write and the next wait; a new registration reports
  // the state as it is.
  // Both waits are reactor waits, which end at once when the race cancels
  // the loser, and carry no data.
  awaitable<void> until_room_or_closed() {
    using asio::posix::descriptor_base;
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor room(ex, dup_master());
    asio::posix::stream_descriptor closed(ex, dup_or_throw(closed_fd_));
    try {
      auto either = race(room.async_wait(descriptor_base::wait_write, asio::use_awaitable),
                         closed.async_wait(descriptor_base::wait_read, asio::use_awaitable));
      co_await std::move(either);
    } catch (const boost::system::system_error& e) {
      throw AppError(ErrorKind::Io, e.code().message());
    }
  }

  const std::shared_ptr<PtyCore> core_;
  const int closed_fd_;
  AsyncMutex turn_;
  std::atomic<bool> closed_{false};
  std::atomic<int> pending_{0};  // writes started and not yet ended
};

std::shared_ptr<LocalPty> LocalPty::start(const PtySpawn& spawn) {
  ChildSpec spec;
  spec.program = spawn.program;
  spec.args = spawn.args;
  spec.start_dir = spawn.start_dir;
  spec.env_set.push_back("TERM=xterm-256color");
  if (spawn.force_lang) spec.env_set.push_back("LANG=" + *spawn.force_lang);
  PreparedChild child(std::move(spec));

  winsize ws{};
  ws.ws_row = spawn.rows;
  ws.ws_col = spawn.cols;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) throw AppError(ErrorKind::Internal, "ConPTY 打开失败: " + errno_text());
  if (pid == 0) child.run_in_child();

  fcntl(master, F_SETFD, FD_CLOEXEC);
  if (std::string why = child.wait_started(); !why.empty()) {
    close(master);
    reap_child(pid);
    throw AppError(ErrorKind::Internal, "shell 启动失败: " + why);
  }

  auto core = std::make_shared<PtyCore>();
  core->master = master;
  core->pid = pid;
  auto fail = [&](std::string_view what) {
    std::string why(what);
    why += errno_text();
    ::kill(pid, SIGKILL);
    close(master);
    reap_child(pid);
    core->master = -1;
    throw AppError(ErrorKind::Internal, why);
  };
  int flags = fcntl(master, F_GETFL);
  if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) < 0) fail("PTY writer 失败: ");
  int input_closed = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (input_closed < 0) fail("PTY writer 失败: ");
  auto input = std::make_shared<PtyInput>(core, input_closed);
  core->pidfd = pidfd_open(pid, 0);
  core->closing_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->pidfd < 0 || core->closing_fd < 0) fail("PTY reader 失败: ");
  try {
    std::thread(pty_read_thread, core).detach();
  } catch (const std::system_error& e) {
    errno = e.code().value();
    fail("PTY reader 失败: ");
  }
  return std::make_shared<LocalPty>(std::move(core), std::move(input));
}

LocalPty::~LocalPty() {
  // Writes still under way end too: the master is about to close, and one
  // waiting for room would otherwise wait on its duplicate for good.
  input_->close();
  {
    std::lock_guard lk(core_->mu);
    core_->shutdown = true;
  }
  core_->room.notify_one();
  eventfd_write(core_->closing_fd, 1);
}

awaitable<ShellEvent> LocalPty::read() {
  auto core = core_;
  auto initiate = [core](auto handler) { core->start_read(std::move(handler), core); };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, ShellEvent)>(
      std::move(initiate), asio::use_awaitable);
}

awaitable<void> LocalPty::write(std::string bytes) {
  auto input = input_;
  co_await input->write(std::move(bytes));
}

awaitable<void> LocalPty::resize(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lk(core_->master_mu);
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (core_->master < 0 || ioctl(core_->master, TIOCSWINSZ, &ws) != 0)
    throw AppError(ErrorKind::Io, core_->master < 0 ? std::strerror(EBADF) : errno_text());
  co_return;
}

void LocalPty::kill() noexcept {
  input_->close();
  pidfd_send_signal(core_->pidfd, SIGKILL, nullptr, 0);
}

bool LocalPty::input_waiting() const noexcept { return input_->waiting(); }

pid_t LocalPty::pid() const noexcept { return core_->pid; }

}  // namespace pelorix
