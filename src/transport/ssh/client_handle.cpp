#include "transport/ssh/client_handle.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <system_error>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <libssh/server.h>  // ssh_send_keepalive is declared here, for clients too

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/thread_affinity.hpp"
#include "transport/ssh/channel.hpp"
#include "transport/ssh/scarce_resources.hpp"
#include "transport/ssh/wire.hpp"
#include "transport/ssh/library_error.hpp"

namespace pelorix::ssh {
namespace detail {

using Clock = std::chrono::steady_clock;

// Library read rounds per wake-up while data keeps arriving (4 KiB each).
constexpr int kReadRounds = 64;
// Passes over the opens under way per round while the library keeps
// reading (a bulk transfer beside them must not hold the round).
constexpr int kOpenPasses = 8;

// The state the connection's thread owns. Shared between the handle and the
// thread so that whichever ends last frees it.
class Actor {
 public:
  explicit Actor(ClientConfig config) : config_(std::move(config)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ < 0) {
      if (out_of_descriptors(errno)) throw_out_of_descriptors("线程唤醒");
      throw AppError(ErrorKind::Ssh, "无法创建唤醒描述符");
    }
  }
  ~Actor() {
    if (wake_ >= 0) ::close(wake_);
  }

  void enqueue(std::unique_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
  }

  void run() {
    owner_.claim();
    session_ = ssh_new();
    for (;;) {
      std::deque<std::unique_ptr<Job>> jobs;
      bool stopping;
      {
        std::lock_guard lock(mutex_);
        jobs.swap(jobs_);
        stopping = stopping_;
      }
      // Jobs queued before a stop still run, so no caller waits forever.
      // Each goes as soon as it has run: what it holds (its caller's work
      // on an io_context) must not wait for the link's next wake-up.
      for (auto& job : jobs) {
        job->run(session_);
        job.reset();
      }
      if (stopping) break;
      // A job's library calls may have read what arrived, or opened a
      // channel; a spliced channel moves that only when pumped, and the
      // wait below would not wake for it.
      if (!jobs.empty() && linked_ && !dead_) pump_channels();
      if (linked_ && !dead_) serve_link();
      else wait_for_wake(-1);
    }
    close_session(false, true);
  }

  // Blocking handshake over `fd`; see SshClientHandle::handshake.
  std::string handshake(int fd, const std::string& host, std::uint16_t port, std::chrono::seconds limit) {
    assert(owner_.here());
    if (!session_) throw AppError(ErrorKind::Ssh, "无法创建 SSH 会话");
    // The library gets its own descriptor, which it leaves open
    // (close_library_fd closes it after the session is freed); ours is
    // closed once the link is over, under the lock abort_io takes, so
    // abort_io can never hit a descriptor number that was reused meanwhile.
    // Channel opens, window adjustments and keystrokes are small packets;
    // none of them should wait for the ACK of the one before.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int lib_fd = ::dup(fd);
    const int dup_errno = errno;
    {
      std::lock_guard lock(fd_mutex_);
      own_fd_ = fd;
    }
    if (lib_fd < 0) {
      if (out_of_descriptors(dup_errno)) throw_out_of_descriptors("套接字副本");
      throw AppError(ErrorKind::Ssh, "无法复制套接字");
    }
    if (auto err = apply_client_config(session_, config_); !err.empty()) {
      ::close(lib_fd);
      throw AppError(ErrorKind::Ssh, err);
    }
    long timeout = static_cast<long>(limit.count()) + 5;  // our own deadline fires first
    unsigned port_value = port;
    lib_fd_ = lib_fd;
    struct stat st {};
    if (::fstat(lib_fd, &st) == 0) lib_fd_id_ = {st.st_dev, st.st_ino};
    ssh_options_set(session_, SSH_OPTIONS_FD, &lib_fd);
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port_value);
    if (host.find('@') == std::string::npos) ssh_options_set(session_, SSH_OPTIONS_HOST, host.c_str());
    if (ssh_connect(session_) != SSH_OK) throw AppError(ErrorKind::Ssh, library_error_text(session_, "SSH 握手失败"));

    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK)
      throw AppError(ErrorKind::Ssh, library_error_text(session_, "读取服务器公钥失败"));
    char* b64 = nullptr;
    int rc = ssh_pki_export_pubkey_base64(key, &b64);
    ssh_key_free(key);
    if (rc != SSH_OK || !b64) throw AppError(ErrorKind::Ssh, "无法读取服务器公钥");
    std::string text(b64);
    ssh_string_free_char(b64);
    std::string blob(base64_decoded_max(text.size()), '\0');
    try {
      blob.resize(base64_decode_into(text, std::span(reinterpret_cast<std::uint8_t*>(blob.data()), blob.size())));
    } catch (const Base64Error&) {
      throw AppError(ErrorKind::Ssh, "无法读取服务器公钥");
    }
    // Authentication has no limit of its own; the library's blocking calls
    // still need one, so a server that never answers frees the thread when
    // the keep-alive rule would have called the link dead.
    long auth_timeout = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                              config_.keep_alive.interval * config_.keep_alive.max_silent)
                                              .count());
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &auth_timeout);
    return blob;
  }

  void start_link() {
    assert(owner_.here());
    if (!session_ || !ssh_is_connected(session_)) {
      dead_ = true;
      return;
    }
    ssh_set_blocking(session_, 0);
    event_ = ssh_event_new();
    if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK) {
      dead_ = true;
      return;
    }
    ssh_set_counters(session_, &rx_, nullptr);
    seen_rx_ = rx_.in_bytes;
    last_rx_ = Clock::now();
    silent_ = 0;
    linked_ = true;
  }

  // Sends the disconnect message when the link stands, then closes it.
  void close_link() { close_session(true, false); }

  void abort_io() noexcept {
    std::lock_guard lock(fd_mutex_);
    if (own_fd_ >= 0) ::shutdown(own_fd_, SHUT_RDWR);
  }

  std::atomic<bool> dead_{false};

  // Sends the open at once and follows it on every round from then on;
  // the thread never waits for the server's answer.
  void begin_open(std::unique_ptr<PendingOpen> open) {
    if (!linked_ || dead_) {
      open->fail("SSH 连接已断开");
      return;
    }
    opens_.push_back(std::move(open));
    advance_opens();
  }

  const ClientConfig& config() const noexcept { return config_; }

  // Wakes the thread from its wait; safe from any thread.
  void wake() noexcept {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

 private:
  // Moves every open under way on as far as the answers so far allow; an
  // opened channel joins the served ones. Unanswered opens that were given
  // up wait here for their late answer.
  void advance_opens() {
    if (opens_.empty() && orphans_.empty()) return;
    auto now = Clock::now();
    // Looking at one open lets the library read what has arrived, which
    // may answer an open already looked at in this pass: another pass
    // follows while reading goes on, or that answer would wait for the
    // next wake-up.
    std::uint64_t before = ~rx_.in_bytes;
    for (int pass = 0; pass < kOpenPasses && before != rx_.in_bytes && !opens_.empty(); ++pass) {
      before = rx_.in_bytes;
      std::erase_if(opens_, [&](const std::unique_ptr<PendingOpen>& open) {
        auto state = open->advance(session_, now);
        if (auto orphan = open->take_orphan()) orphans_.push_back(std::move(*orphan));
        if (state == PendingOpen::State::Opened) channels_.push_back(open->channel());
        return state != PendingOpen::State::Waiting;
      });
    }
    std::erase_if(orphans_, [](PendingOpen::Orphan& orphan) { return settle_orphan(orphan); });
  }

  // Milliseconds until the first open under way runs out of time, capped
  // at `cap`.
  int until_first_deadline(int cap) const {
    for (const auto& open : opens_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(open->deadline() - Clock::now()).count();
      cap = static_cast<int>(std::clamp<long long>(left, 0, cap));
    }
    return cap;
  }

  void drain_wake() noexcept {
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);
  }

  void wait_for_wake(int timeout_ms) {
    pollfd p{wake_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) > 0) drain_wake();
  }

  // One round of serving the link: wait for data, a job or the next
  // keep-alive time; let the library process what arrived; apply the
  // keep-alive rule (any received byte restarts the count).
  void serve_link() {
    const auto& ka = config_.keep_alive;
    // Bytes the library took inside a job or a keep-alive it sent (the
    // reply may arrive while it is still in that call) count as well.
    if (took_bytes()) {
      last_rx_ = Clock::now();
      silent_ = 0;
    }
    auto next = last_rx_ + ka.interval * (silent_ + 1);
    auto now = Clock::now();
    int timeout_ms = next <= now ? 0 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
    timeout_ms = until_first_deadline(timeout_ms);
    short want = POLLIN;
    if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) want |= POLLOUT;
    fds_.assign({{ssh_get_fd(session_), want, 0}, {wake_, POLLIN, 0}});
    // Spliced sockets wait here too, only for what they can take now: a
    // socket waiting for nothing would still report its hang-up at once.
    for (const auto& c : channels_) {
      if (short events = c->splice_events()) fds_.push_back({c->splice_fd(), events, 0});
    }
    int n = ::poll(fds_.data(), fds_.size(), timeout_ms);
    now = Clock::now();
    const auto& fds = fds_;
    if (n > 0 && (fds[1].revents & POLLIN)) drain_wake();
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      last_rx_ = now;
      silent_ = 0;
    }
    // The library takes at most 4 KiB from the socket per round of its own
    // poll, so a bulk transfer drains what is waiting here before going
    // back to our wait; the bound keeps queued jobs from waiting long.
    if (n > 0 && (fds[0].revents & POLLIN)) {
      for (int round = 0; round < kReadRounds && ssh_event_dopoll(event_, 0) == SSH_OK; ++round) {
      }
      acknowledge_at_once();
    } else {
      ssh_event_dopoll(event_, 0);
    }
    advance_opens();
    if (took_bytes()) {
      last_rx_ = now;
      silent_ = 0;
    }
    pump_channels();
    bool lost = (fds[0].revents & (POLLHUP | POLLERR)) || !ssh_is_connected(session_) ||
                (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR));
    if (lost) {
      mark_dead();
      return;
    }
    if (now >= last_rx_ + ka.interval * (silent_ + 1)) {
      if (++silent_ >= ka.max_silent) {
        end_channels();
        ssh_silent_disconnect(session_);
        mark_dead();
      } else {
        ssh_send_keepalive(session_);
      }
    }
  }

  // A server that writes small packets one after another (a channel's
  // data, its EOF, its close) on a connection it does not count as
  // interactive sends each only once we have acknowledged the one before,
  // and a delayed acknowledgement holds it up to 40 ms: a tenth of short
  // forwarded connections took that long. The kernel leaves quick-ack mode
  // again on its own, so it is asked for after every round of reading.
  void acknowledge_at_once() noexcept {
    int one = 1;
    ::setsockopt(ssh_get_fd(session_), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }

  // Whether the library has read from the socket since the last look.
  bool took_bytes() {
    if (rx_.in_bytes == seen_rx_) return false;
    seen_rx_ = rx_.in_bytes;
    return true;
  }

  void pump_channels() {
    std::erase_if(channels_, [](const std::shared_ptr<Channel>& c) { return !c->pump(); });
  }

  // Every channel ends, after the dead flag is up: whoever sees a reader end
  // and asks is_alive must already get false. Runs before the library
  // session disconnects, which frees the library channels itself.
  void end_channels() {
    dead_ = true;
    for (auto& open : opens_) open->fail("SSH 连接已断开");
    opens_.clear();
    orphans_.clear();  // freed with the library session
    for (auto& c : channels_) c->fail("SSH 连接已断开");
    channels_.clear();
  }

  // The link is over: the socket is shut down and our descriptor closed,
  // so the peer sees the end even while the library keeps its own.
  void mark_dead() {
    end_channels();
    linked_ = false;
    std::lock_guard lock(fd_mutex_);
    if (own_fd_ >= 0) {
      ::shutdown(own_fd_, SHUT_RDWR);
      ::close(own_fd_);
      own_fd_ = -1;
    }
  }

  // The library forgets the descriptor it was given when it disconnects,
  // without closing it. Closed here once the session is freed, unless it
  // is no longer the socket it was given (closed by the library after all,
  // its number taken by someone else since).
  void close_library_fd() noexcept {
    if (lib_fd_ < 0) return;
    struct stat st {};
    if (::fstat(lib_fd_, &st) == 0 && std::pair(st.st_dev, st.st_ino) == lib_fd_id_) ::close(lib_fd_);
    lib_fd_ = -1;
  }

  // Ends the connection: with `polite`, the disconnect message goes first
  // (reason 11, "bye"); the session itself is freed only at `free`.
  void close_session(bool polite, bool free) {
    assert(owner_.here());
    end_channels();
    if (session_) {
      if (event_) {
        ssh_event_remove_session(event_, session_);
        ssh_event_free(event_);
        event_ = nullptr;
      }
      if (ssh_is_connected(session_)) {
        if (polite) {
          ssh_session_set_disconnect_message(session_, "bye");
          ssh_disconnect(session_);
        } else {
          ssh_silent_disconnect(session_);
        }
      }
    }
    mark_dead();
    if (free && session_) {
      ssh_free(session_);
      session_ = nullptr;
      close_library_fd();
    }
  }

  // The connection's thread: the only one that touches the library session.
  OwnerThread owner_;
  ClientConfig config_;
  int wake_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Job>> jobs_;
  bool stopping_ = false;

  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  bool linked_ = false;
  std::vector<std::shared_ptr<Channel>> channels_;
  std::vector<pollfd> fds_;  // of the round's poll, kept for its capacity
  std::vector<std::unique_ptr<PendingOpen>> opens_;
  std::vector<PendingOpen::Orphan> orphans_;
  Clock::time_point last_rx_{};
  int silent_ = 0;
  ssh_counter_struct rx_{};  // the library counts what it reads from the socket here
  std::uint64_t seen_rx_ = 0;

  std::mutex fd_mutex_;
  int own_fd_ = -1;
  int lib_fd_ = -1;  // the library's copy of the socket (see close_library_fd)
  std::pair<dev_t, ino_t> lib_fd_id_{};
};

}  // namespace detail

SshClientHandle::SshClientHandle(ClientConfig config) : actor_(std::make_shared<detail::Actor>(std::move(config))) {
  try {
    std::thread([actor = actor_] { actor->run(); }).detach();
  } catch (const std::system_error&) {
    throw_out_of_threads();
  }
}

SshClientHandle::~SshClientHandle() { actor_->stop(); }

void SshClientHandle::enqueue(std::unique_ptr<detail::Job> job) { actor_->enqueue(std::move(job)); }

awaitable<std::string> SshClientHandle::handshake(int fd, const std::string& host, std::uint16_t port,
                                                 std::chrono::seconds limit) {
  auto job = [actor = actor_, fd, host, port, limit](ssh_session) { return actor->handshake(fd, host, port, limit); };
  co_return co_await call(std::move(job), true);
}

void SshClientHandle::start_link() {
  post([actor = actor_](ssh_session) { actor->start_link(); });
}

bool SshClientHandle::dead() const noexcept { return actor_->dead_; }

awaitable<void> SshClientHandle::close() {
  auto job = [actor = actor_](ssh_session) { actor->close_link(); };
  co_await call(std::move(job));
}

void SshClientHandle::abort_io() noexcept { actor_->abort_io(); }

ChannelOpening::~ChannelOpening() {
  if (outcome_) outcome_->abandon();
  // A channel never handed out is closed again, also one that opened just
  // as its wait was given up.
  if (channel_) channel_->release();
}

awaitable<std::shared_ptr<Channel>> ChannelOpening::channel() {
  auto outcome = outcome_;
  co_await outcome->wait();
  outcome_.reset();
  co_return std::move(channel_);
}

ChannelOpening SshClientHandle::begin_open(asio::any_io_executor ex, std::size_t in_cap, std::size_t out_cap,
                                           ChannelOpen open, ChannelSetup setup, int splice_fd) {
  std::weak_ptr<detail::Actor> weak = actor_;
  auto wake = [weak] {
    if (auto actor = weak.lock()) actor->wake();
  };
  auto channel = std::make_shared<Channel>(ex, in_cap, wake, out_cap);
  if (splice_fd >= 0 && !channel->splice(splice_fd)) ::close(splice_fd);  // a new channel takes it
  auto outcome = std::make_shared<OpenOutcome>(ex, wake);
  const auto limit = actor_->config().channel_open_limit;
  auto pending = std::make_unique<PendingOpen>(channel, std::move(open), std::move(setup), outcome,
                                               std::chrono::steady_clock::now() + limit, limit);
  post([actor = actor_, pending = std::move(pending)](ssh_session) mutable { actor->begin_open(std::move(pending)); });
  return ChannelOpening(std::move(channel), std::move(outcome));
}

ChannelOpening SshClientHandle::begin_open_channel(asio::any_io_executor ex, std::size_t in_cap,
                                                   ChannelSetup setup) {
  return begin_open(std::move(ex), in_cap, Channel::kDefaultOutCap, ssh_channel_open_session, std::move(setup));
}

ChannelOpening SshClientHandle::begin_open_direct_tcpip(asio::any_io_executor ex, DirectTcpip to,
                                                        std::size_t in_cap, std::size_t out_cap, int splice_fd) {
  ChannelOpen open = [to = std::move(to)](ssh_channel ch) {
    return ssh_channel_open_forward(ch, to.host.c_str(), to.port, to.originator_ip.c_str(), to.originator_port);
  };
  return begin_open(std::move(ex), in_cap, out_cap, std::move(open), {}, splice_fd);
}

}  // namespace pelorix::ssh
