// Local pseudo-terminal shells: start-up through forkpty, the output read on
// the consumer's reactor with its bounded read-ahead, the ordered input
// queue, resizes and the end of the shell.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.hpp"
#include "base/race.hpp"
#include "base/async_mutex.hpp"
#include "base/checked_mutex.hpp"
#include "transport/child_spawn.hpp"
#include "transport/local_env.hpp"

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
// alive) until the result is posted.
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

// While the consumer is busy, the output side goes on reading and keeps
// what arrives, up to this much, so the terminal keeps draining and the next
// reads take it without waiting; a consumer that stops pulling still stops
// the shell once this and the terminal's own buffer are full. A tab shown to
// many browsers has its pump busy for longer stretches on a busy machine
// (each chunk wakes every channel's writer); a megabyte keeps the shell
// writing through them, where two bursts' worth stalled it.
constexpr std::size_t kReadAheadBytes = 1 << 20;
// The most one burst of reads takes from the terminal, and the most one
// read hands over: pieces stay the size they always were, so the heaps
// that hold them after a flood do not grow with the read-ahead.
constexpr std::size_t kBurstBytes = 64 << 10;

// What the handle, its input and its output share: the master, which only
// the handle's end closes, and the shell's process.
struct PtyCore {
  int master = -1;
  pid_t pid = -1;
  int pidfd = -1;
  std::atomic<bool> reaped{false};

  std::mutex master_mu;  // the master's close, against resizes and writes
  // The executor the output is read on, once it is (guarded by master_mu).
  std::optional<asio::any_io_executor> output_home;

  ~PtyCore() {
    if (pidfd >= 0) close(pidfd);
  }

  // Collects the exited shell's status. Returns at once once the shell has
  // exited; blocks until it does otherwise.
  std::optional<std::uint32_t> reap() {
    siginfo_t info{};
    int r;
    do r = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
    while (r < 0 && errno == EINTR);
    reaped.store(true);
    if (r == 0 && info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
    return std::nullopt;
  }

  // After the handle is gone: closing the master hangs the shell up, which
  // gets a grace time to leave before it is killed. Blocks for up to that
  // time: it runs on a thread of its own.
  void close_master_and_reap() {
    {
      std::lock_guard lk(master_mu);
      close(master);
      master = -1;
    }
    if (reaped.load()) return;
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, kHangupGraceMs);
    while (r < 0 && errno == EINTR);
    if (r == 0) pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
    reap();
  }
};

namespace {

// What a burst found: output, output of one short read, nothing ready yet,
// or the end of the output (errno 0, or why).
enum class Burst : std::uint8_t { Output, Short, NotReady, End };

// A first read that returns less than this (an echo, a prompt) was most
// likely all the terminal had: the burst ends there, and the next look waits
// for readiness rather than read first. The wait is armed with the
// descriptor's state as it then is, so output that came in between is not
// missed; each look saves the read that would find nothing.
constexpr ssize_t kShortRead = 512;

// Reads what the terminal has ready, up to kBurstBytes, into `out`. One
// read returns at most a few KiB however much the shell wrote; taking what
// is already there too hands a flood over in fewer, larger pieces (a flood
// handed on read by read reaches the browsers as many small frames). An end
// seen after some output is seen again by the next burst.
//
// The reads go to the stack first: an echo or a prompt fits there and is
// copied out at its size, and a look that finds nothing allocates nothing.
// Only output that fills it is read on into a burst-sized string.
Burst read_burst(int fd, std::string& out) {
  constexpr std::size_t kStackBytes = 16 << 10;
  char first[kStackBytes];
  ssize_t n = ::read(fd, first, kStackBytes);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Burst::NotReady;
    if (n == 0 || errno == EIO) errno = 0;  // EIO: the last subordinate side closed
    return Burst::End;
  }
  if (n < kShortRead) {
    out.assign(first, static_cast<std::size_t>(n));
    return Burst::Short;
  }
  auto got = static_cast<std::size_t>(n);
  auto read_on = [&](char* buf, std::size_t cap) {
    while (got < cap) {
      ssize_t more = ::read(fd, buf + got, cap - got);
      if (more <= 0) break;
      got += static_cast<std::size_t>(more);
    }
  };
  read_on(first, kStackBytes);
  if (got < kStackBytes) {
    out.assign(first, got);
    return Burst::Output;
  }
  out.resize(kBurstBytes);
  std::memcpy(out.data(), first, got);
  read_on(out.data(), kBurstBytes);
  out.resize(got);
  return Burst::Output;
}

int dup_or_throw(int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw AppError(ErrorKind::Io, errno_text());
  return copy;
}

}  // namespace

// The output side of one terminal, read on the reactor of the executor of
// the first read: the shell's output wakes the thread that consumes it, with
// no reader thread in between. It reads ahead of the consumer while there
// is room, and watches the shell's process, whose exit ends the output once
// nothing is left to read (a background job that still holds the terminal
// does not keep the stream open). Safe from any thread: the reactor's
// handlers, reads and the handle's end meet under one lock.
class PtyOutput : public std::enable_shared_from_this<PtyOutput> {
 public:
  // Takes `master` and `pidfd`, duplicates made for it, as its own, also
  // when the reactor refuses them (then it throws, having closed both).
  PtyOutput(std::shared_ptr<PtyCore> core, const asio::any_io_executor& ex, int master, int pidfd)
      : core_(std::move(core)), out_(ex), exit_(ex) {
    boost::system::error_code ec;
    out_.assign(master, ec);
    if (ec) ::close(master);
    if (!ec) exit_.assign(pidfd, ec);
    if (ec) {
      ::close(pidfd);
      throw boost::system::system_error(ec);
    }
  }

  // Starts reading and watching the process. Once, right after making it.
  void start() {
    std::lock_guard lk(mu_);
    exit_.async_wait(asio::posix::descriptor_base::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) { self->on_exit(ec); });
    pull_locked();
  }

  template <class Handler>
  void start_read(Handler handler) {
    std::unique_lock lk(mu_);
    if (!pending_.empty()) {
      const bool was_full = pending_bytes_ >= kReadAheadBytes;
      ShellEvent ev{ShellEvent::Kind::Output, take_pending_locked(), {}, {}};
      if (was_full) pull_locked();
      lk.unlock();
      complete(waiting_read(std::move(handler)), nullptr, std::move(ev));
      return;
    }
    if (ended_ || waiter_) {
      // A second concurrent read breaks the one-consumer contract; it gets
      // the end rather than a share of the stream.
      ShellEvent ev = final_event_;
      lk.unlock();
      complete(waiting_read(std::move(handler)), nullptr, std::move(ev));
      return;
    }
    std::uint64_t my = ++seq_;
    waiter_.emplace(waiting_read(std::move(handler)));
    // The slot is taken from the erased handler: erasing it installs its
    // own forwarder in the original slot.
    auto slot = asio::get_associated_cancellation_slot(waiter_->handler);
    if (slot.is_connected()) {
      std::weak_ptr<PtyOutput> weak = weak_from_this();
      slot.assign([weak, my](asio::cancellation_type) {
        if (auto out = weak.lock()) out->cancel_read(my);
      });
    }
  }

  // The handle is gone: reading stops and the descriptors close, so the
  // master's close can hang the shell up. A read still waiting gets the end,
  // since nothing will be read for it any more.
  void shut() {
    std::unique_lock lk(mu_);
    closed_ = true;
    ended_ = true;
    boost::system::error_code ec;
    out_.close(ec);
    exit_.close(ec);
    if (!waiter_) return;
    ReadHandler h = std::move(*waiter_);
    waiter_.reset();
    ShellEvent ev = final_event_;
    lk.unlock();
    complete(std::move(h), nullptr, std::move(ev));
  }

 private:
  // Reads what the terminal has ready while the read-ahead has room, then
  // waits for more. After a short burst (an echo) it waits at once. After a
  // longer one handed straight to a waiting read, the next look is queued
  // twice over: behind that read's resumption, and behind what the
  // resumption queued in turn (the socket's write), so the output is on its
  // socket before the terminal is read again.
  void pull_locked() {
    assert(mu_.held());
    while (!closed_ && !waiting_ && !output_done_ && pending_bytes_ < kReadAheadBytes) {
      std::string burst;
      const Burst got = read_burst(out_.native_handle(), burst);
      if (got == Burst::Short) {
        offer_locked(std::move(burst));
        // Once the shell has exited, only a read tells the end: a job
        // left holding the terminal would keep a wait from ever ending.
        if (exited_) continue;
        wait_for_output_locked();
        return;
      }
      if (got == Burst::Output) {
        if (offer_locked(std::move(burst))) {
          waiting_ = true;
          auto ex = out_.get_executor();
          asio::post(ex, [ex, self = shared_from_this()]() mutable {
            asio::post(ex, [self = std::move(self)] {
              std::lock_guard lk(self->mu_);
              self->waiting_ = false;
              self->pull_locked();
            });
          });
          return;
        }
        continue;
      }
      if (got == Burst::End) {
        end_of_output_locked(errno == 0 ? std::string() : errno_text());
        return;
      }
      if (exited_) {
        end_of_output_locked({});
        return;
      }
      wait_for_output_locked();
      return;
    }
  }

  void wait_for_output_locked() {
    assert(mu_.held());
    waiting_ = true;
    out_.async_wait(asio::posix::descriptor_base::wait_read,
                    [self = shared_from_this()](const boost::system::error_code& ec) { self->on_readable(ec); });
  }

  // The wait's end, on the executor the output is read on. A burst for the
  // waiting read is handed over once the lock is let go, and the read's
  // resumption runs at once when it belongs to this executor (the pump's):
  // posted, it would cost a round of the loop between the terminal's echo
  // and its socket.
  void on_readable(const boost::system::error_code& ec) {
    std::optional<Handoff> handoff;
    {
      std::lock_guard lk(mu_);
      waiting_ = false;
      // A cancelled wait (the shell exited) looks once more; a reactor
      // that cannot watch the terminal ends the output rather than be
      // asked again.
      if (ec && ec != asio::error::operation_aborted) {
        end_of_output_locked(ec.message());
        return;
      }
      hand_over_later_ = true;
      pull_locked();
      hand_over_later_ = false;
      handoff = std::exchange(handoff_, std::nullopt);
    }
    if (handoff) {
      auto ex = handoff->read.executor;
      asio::dispatch(ex, [h = std::move(handoff->read.handler), ev = std::move(handoff->event)]() mutable {
        std::move(h)(nullptr, std::move(ev));
      });
    }
  }

  void on_exit(const boost::system::error_code& ec) {
    if (ec) return;  // closed with the handle
    std::lock_guard lk(mu_);
    exited_ = true;
    if (output_done_) {
      conclude_locked();
    } else if (waiting_) {
      // Waiting on an idle terminal: one more look, then the end.
      boost::system::error_code ignored;
      out_.cancel(ignored);
    }
  }

  // No more output: the end follows once the process has exited.
  void end_of_output_locked(std::string error) {
    assert(mu_.held());
    output_done_ = true;
    end_error_ = std::move(error);
    if (exited_) conclude_locked();
  }

  // The end: reads report Exit from now on, once what is pending has been
  // taken.
  void conclude_locked() {
    assert(mu_.held());
    if (ended_) return;
    ended_ = true;
    final_event_ = ShellEvent{ShellEvent::Kind::Exit, {}, core_->reap(), std::move(end_error_)};
    boost::system::error_code ignored;
    exit_.close(ignored);
    if (!waiter_) return;
    ReadHandler h = std::move(*waiter_);
    waiter_.reset();
    complete(std::move(h), nullptr, final_event_);
  }

  // Hands output to the waiting read (answers true), or keeps it.
  bool offer_locked(std::string bytes) {
    assert(mu_.held());
    if (!waiter_) {
      pending_bytes_ += bytes.size();
      pending_.push_back(std::move(bytes));
      return false;
    }
    ReadHandler h = std::move(*waiter_);
    waiter_.reset();
    ShellEvent ev{ShellEvent::Kind::Output, std::move(bytes), {}, {}};
    if (hand_over_later_ && !handoff_) {
      handoff_.emplace(Handoff{std::move(h), std::move(ev)});
    } else {
      complete(std::move(h), nullptr, std::move(ev));
    }
    return true;
  }

  // The oldest pending bursts, joined while they fit in one burst.
  std::string take_pending_locked() {
    assert(mu_.held());
    std::string out = std::move(pending_.front());
    pending_.pop_front();
    while (!pending_.empty() && out.size() + pending_.front().size() <= kBurstBytes) {
      out += pending_.front();
      pending_.pop_front();
    }
    pending_bytes_ -= out.size();
    return out;
  }

  // Output that comes meanwhile stays pending for the next read.
  void cancel_read(std::uint64_t which) {
    std::unique_lock lk(mu_);
    if (!waiter_ || seq_ != which) return;
    ReadHandler h = std::move(*waiter_);
    waiter_.reset();
    lk.unlock();
    complete(std::move(h), std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
             ShellEvent{});
  }

  const std::shared_ptr<PtyCore> core_;
  CheckedMutex mu_;  // guards everything below
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor exit_;
  bool closed_ = false;       // the handle is gone
  bool waiting_ = false;      // a wait for output, or a queued look, is under way
  bool exited_ = false;       // the process has exited
  bool output_done_ = false;  // the terminal has no more output
  bool ended_ = false;        // Exit is the answer once pending is taken
  std::string end_error_;
  std::uint64_t seq_ = 0;
  std::optional<ReadHandler> waiter_;
  // A burst taken for the waiting read while on_readable holds the lock,
  // handed over once it lets go.
  struct Handoff {
    ReadHandler read;
    ShellEvent event;
  };
  bool hand_over_later_ = false;
  std::optional<Handoff> handoff_;
  std::deque<std::string> pending_;  // bursts not taken yet; none while a read waits
  std::size_t pending_bytes_ = 0;
  ShellEvent final_event_{ShellEvent::Kind::Exit, {}, std::nullopt, {}};
};

// The input side of one terminal. Writes take turns in arrival order, so the
// bytes of two callers never mix; the turn holder writes the non-blocking
// master and, while the terminal buffer is full, awaits writability on the
// I/O runtime. A shell that takes no input therefore holds coroutines, never
// a thread of the blocking pool.
//
// The master is closed by the handle's end. A write holds only this input and can outlive the handle, so it
// reaches the master under the core's lock and fails once it is closed,
// rather than write to a descriptor number that may since have been reused.
// The descriptors a waiting write registers with the reactor are its own
// duplicates, closed when that wait ends.
class PtyInput {
 public:
  // Takes `closed_fd`, an eventfd, as its own. A write fails once the
  // terminal has taken none of its bytes for `stall_limit` (shell_input.hpp).
  PtyInput(std::shared_ptr<PtyCore> core, int closed_fd, std::chrono::milliseconds stall_limit)
      : core_(std::move(core)), closed_fd_(closed_fd), stall_limit_(stall_limit) {}
  ~PtyInput() { ::close(closed_fd_); }
  PtyInput(const PtyInput&) = delete;
  PtyInput& operator=(const PtyInput&) = delete;

  awaitable<void> write(std::string bytes) {
    pending_.fetch_add(1);
    struct Done {
      std::atomic<int>& n;
      ~Done() { n.fetch_sub(1); }
    } done{pending_};
    const auto began = std::chrono::steady_clock::now();
    // A free turn is taken on the spot: waiting for it would cost a trip
    // through the executor's queue on each keystroke. The turn is free only
    // when nobody waits for it, so this overtakes no one.
    auto turn = turn_.try_lock();
    if (!turn) turn.emplace(co_await turn_.lock());
    // Written from where the output is read: the terminal's echo is then
    // made on that loop's processor and wakes its thread there. Written
    // from the caller's loop, the echo waited behind the caller's reply
    // and then woke the reading loop from another processor.
    // The echo is left to the reactor: spinning here for it was no faster,
    // as its wake-up comes from the kernel worker that makes the echo on
    // this processor, and a spin that does not yield keeps that worker
    // off the processor for up to a scheduler tick.
    std::optional<asio::any_io_executor> back;
    if (auto home = output_home()) {
      back = co_await asio::this_coro::executor;
      auto to_home = asio::dispatch(asio::bind_executor(*home, asio::use_awaitable));
      co_await std::move(to_home);
    }
    std::exception_ptr failed;
    try {
      co_await write_all(bytes, began);
    } catch (...) {
      failed = std::current_exception();
    }
    if (back) {
      auto to_caller = asio::dispatch(asio::bind_executor(*back, asio::use_awaitable));
      co_await std::move(to_caller);
    }
    if (failed) std::rethrow_exception(failed);
  }

  // Fails the running write and every queued one, and each later write.
  // Safe from any thread.
  void close() noexcept {
    closed_.store(true);
    eventfd_write(closed_fd_, 1);  // never drained: stays readable
  }

  bool waiting() const noexcept { return pending_.load() > 0; }

 private:
  std::optional<asio::any_io_executor> output_home() {
    std::lock_guard lk(core_->master_mu);
    return core_->output_home;
  }

  // Writes all of `bytes` as the terminal takes them, a write that `began`
  // then. The caller holds the turn. The stall is counted from the later of
  // its start and the terminal's last taking of any input, so writes queued
  // behind a stuck one end with it rather than each waiting the limit anew.
  //
  // The kernel takes a few KiB more now and then without reporting room
  // (its own buffers shifting, not the shell reading). Such bytes must not
  // restart the count, or each queued write would wait the limit anew: once
  // a write failed for a stall the terminal counts as stuck, and only bytes
  // taken after it reported room again count as taken, and end that state.
  awaitable<void> write_all(std::string_view left, std::chrono::steady_clock::time_point began) {
    using Clock = std::chrono::steady_clock;
    bool after_room = false;  // this attempt follows a wait the room ended
    while (!left.empty()) {
      if (closed_.load()) throw AppError(ErrorKind::Io, std::strerror(EIO));
      ssize_t n = write_master(left);
      if (n > 0) {
        left.remove_prefix(static_cast<std::size_t>(n));
        if (after_room || !stuck_.load()) {
          taken_at_.store(Clock::now().time_since_epoch().count());
          stuck_.store(false);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) throw AppError(ErrorKind::Io, errno_text());
      const auto deadline = std::max(began, Clock::time_point(Clock::duration(taken_at_.load()))) + stall_limit_;
      if (Clock::now() >= deadline) stalled();
      after_room = co_await until_room_or_closed(deadline);
      // Trying again at the deadline would only find the kernel's silent
      // room: the write ends there.
      if (!after_room && Clock::now() >= deadline) stalled();
    }
  }

  [[noreturn]] void stalled() {
    stuck_.store(true);
    throw shell_input_stalled(stall_limit_);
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

  // Waits for room, the close or `deadline`; true when room ended it.
  // Each wait registers fresh duplicates: the reactor watches edges, and a
  // descriptor kept registered across waits could miss the one that came
  // between a short write and the next wait; a new registration reports
  // the state as it is.
  // Both waits are reactor waits, which end at once when the race cancels
  // the loser, and carry no data.
  awaitable<bool> until_room_or_closed(std::chrono::steady_clock::time_point deadline) {
    using asio::posix::descriptor_base;
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor room(ex, dup_master());
    asio::posix::stream_descriptor closed(ex, dup_or_throw(closed_fd_));
    asio::steady_timer due(ex, deadline);
    try {
      auto first = race(room.async_wait(descriptor_base::wait_write, asio::use_awaitable),
                        closed.async_wait(descriptor_base::wait_read, asio::use_awaitable),
                        due.async_wait(asio::use_awaitable));
      auto won = co_await std::move(first);
      co_return won.index() == 0;
    } catch (const boost::system::system_error& e) {
      throw AppError(ErrorKind::Io, e.code().message());
    }
  }

  const std::shared_ptr<PtyCore> core_;
  const int closed_fd_;
  const std::chrono::milliseconds stall_limit_;
  AsyncMutex turn_;
  std::atomic<std::chrono::steady_clock::rep> taken_at_{0};  // when a write last took bytes
  std::atomic<bool> stuck_{false};  // a write failed for a stall; no room reported since
  std::atomic<bool> closed_{false};
  std::atomic<int> pending_{0};  // writes started and not yet ended
};

std::shared_ptr<LocalPty> LocalPty::start(const PtySpawn& spawn) {
  ChildSpec spec;
  spec.program = spawn.program;
  spec.args = spawn.args;
  spec.start_dir = spawn.start_dir;
  if (spawn.home_fallback) {
    spec.start_dir_fallback = "/";
    spec.fallback_notice = {"无法进入主目录 " + spawn.start_dir + ": ", "，已在 / 启动\n"};
  }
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
  auto input = std::make_shared<PtyInput>(core, input_closed, spawn.input_stall);
  core->pidfd = pidfd_open(pid, 0);
  if (core->pidfd < 0) fail("PTY reader 失败: ");
  // The output side's own descriptors, made now so that the first read,
  // which puts them on its executor's reactor, has nothing left to fail.
  int out_fd = fcntl(master, F_DUPFD_CLOEXEC, 0);
  int exit_fd = out_fd < 0 ? -1 : fcntl(core->pidfd, F_DUPFD_CLOEXEC, 0);
  if (exit_fd < 0) {
    if (out_fd >= 0) close(out_fd);
    fail("PTY reader 失败: ");
  }
  auto pty = std::make_shared<LocalPty>(std::move(core), std::move(input), out_fd, exit_fd);
  pty->utf8_ = local_locale_is_utf8(spawn.force_lang);
  return pty;
}

LocalPty::~LocalPty() {
  // Writes still under way end too: the master is about to close, and one
  // waiting for room would otherwise wait on its duplicate for good.
  input_->close();
  if (output_) output_->shut();
  for (int fd : {out_fd_, exit_fd_})
    if (fd >= 0) close(fd);
  // The master's close hangs the shell up; waiting out its grace time needs
  // a thread, which ends with the shell.
  try {
    std::thread(&PtyCore::close_master_and_reap, core_).detach();
  } catch (const std::system_error&) {
    pidfd_send_signal(core_->pidfd, SIGKILL, nullptr, 0);
    core_->close_master_and_reap();
  }
}

std::shared_ptr<PtyOutput> LocalPty::output(const asio::any_io_executor& ex) {
  std::lock_guard lk(output_mu_);
  if (!output_) {
    output_ = std::make_shared<PtyOutput>(core_, ex, std::exchange(out_fd_, -1), std::exchange(exit_fd_, -1));
    output_->start();
    std::lock_guard master_lk(core_->master_mu);
    core_->output_home = ex;
  }
  return output_;
}

awaitable<ShellEvent> LocalPty::read() {
  std::shared_ptr<PtyOutput> out;
  try {
    out = output(co_await asio::this_coro::executor);
  } catch (const std::exception& e) {
    // The reactor refused the descriptors: the output cannot be read.
    co_return ShellEvent{ShellEvent::Kind::Exit, {}, std::nullopt, e.what()};
  }
  auto initiate = [out](auto handler) { out->start_read(std::move(handler)); };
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

// The shell leads its own session, so its process group is its pid.
std::optional<bool> LocalPty::shell_in_foreground() const noexcept {
  std::lock_guard lk(core_->master_mu);
  if (core_->master < 0) return std::nullopt;
  pid_t foreground = tcgetpgrp(core_->master);
  if (foreground < 0) return std::nullopt;
  return foreground == core_->pid;
}

std::optional<std::string> LocalPty::working_directory() const {
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/" + std::to_string(core_->pid) + "/cwd", ec);
  if (ec) return std::nullopt;
  return dir.string();
}

}  // namespace pelorix
