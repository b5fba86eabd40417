#include "transport/ssh/ssh_transport.hpp"

#include <functional>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/race.hpp"
#include "transport/sftp/sftp_fs.hpp"
#include "transport/ssh/channel.hpp"
#include "transport/ssh/channel_stream.hpp"
#include "transport/ssh/ssh_shell.hpp"
#include "transport/ssh/library_error.hpp"

namespace pelorix::ssh {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kStdoutCap = 8u << 20;
constexpr std::size_t kStderrCap = 2u << 20;
// What may wait unread per channel: commands and SFTP are drained as fast
// as they come; a shell's queue is what a paused tab lets pile up.
constexpr std::size_t kExecQueue = 1u << 20;
constexpr std::size_t kShellQueue = 256u << 10;
constexpr std::size_t kSftpQueue = 1u << 20;
// Per direction of a forwarded connection: with less, a bulk stream leaves
// the connection's thread waiting on the relay (64 KiB gave two thirds of
// the speed of 256 KiB); more only adds memory per connection.
constexpr std::size_t kForwardQueue = 256u << 10;

bool refused(ssh_session s) { return ssh_get_error_code(s) == SSH_REQUEST_DENIED; }

// Releases the channel when the operation ends in any way. A command that
// has not ended by then (its time limit passed, its caller went away) is
// ended on the target too.
struct ReleaseOnExit {
  std::shared_ptr<Channel> channel;
  ~ReleaseOnExit() {
    if (channel) channel->release_ending_command();
  }
};

// Begins the open while holding the connection lock, so opens and the
// disconnect go out in the order they were asked for, and waits for the
// server's answer without it: a server slow to answer one open holds up
// only that open, and nothing waits for a running command.
awaitable<std::shared_ptr<Channel>> open_in_turn(AsyncMutex& connection_lock,
                                                 std::function<ChannelOpening(asio::any_io_executor)> begin) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<ChannelOpening> opening;
  // A free lock is taken on the spot: waiting for it goes through the
  // scheduler, a round each of a hundred short forwarded connections paid.
  if (auto free_now = connection_lock.try_lock()) {
    opening.emplace(begin(ex));
  } else {
    auto guard = co_await connection_lock.lock();
    opening.emplace(begin(ex));
  }
  co_return co_await opening->channel();
}

// The pseudo-terminal request every terminal and stream makes. A refused
// terminal is an error unless `refusal_ok`.
ChannelRequest pty_request(std::uint16_t cols, std::uint16_t rows, bool refusal_ok) {
  return [cols, rows, refusal_ok](ssh_session s, ssh_channel ch, std::string&) {
    int rc = ssh_channel_request_pty_size(ch, "xterm-256color", cols, rows);
    if (rc == SSH_ERROR && !(refusal_ok && refused(s)))
      throw AppError(ErrorKind::Ssh, library_error_text(s, "PTY 请求失败"));
    return rc == SSH_AGAIN ? SSH_AGAIN : SSH_OK;
  };
}

ChannelRequest exec_request(std::string command) {
  return [command = std::move(command)](ssh_session s, ssh_channel ch, std::string&) {
    int rc = ssh_channel_request_exec(ch, command.c_str());
    if (rc == SSH_ERROR) throw AppError(ErrorKind::Ssh, library_error_text(s, "exec 失败"));
    return rc;
  };
}

}  // namespace

SshTransport::SshTransport(SshConnectParams params, std::string session_id,
                           std::shared_ptr<KnownHostLookup> known_hosts, std::shared_ptr<SshClientHandle> handle)
    : params_(std::move(params)),
      session_id_(std::move(session_id)),
      known_hosts_(std::move(known_hosts)),
      handle_(std::move(handle)) {}

void SshTransport::refuse_if_closed() const {
  if (closed_) throw AppError(ErrorKind::Disconnected, "SSH 连接已关闭");
}

awaitable<std::shared_ptr<ShellHandle>> SshTransport::open_shell(std::uint16_t cols, std::uint16_t rows) {
  refuse_if_closed();
  ChannelRequest shell = [](ssh_session s, ssh_channel ch, std::string& refusal) {
    int rc = ssh_channel_request_shell(ch);
    if (rc == SSH_ERROR) {
      if (!refused(s)) throw AppError(ErrorKind::Ssh, library_error_text(s, "shell 请求失败"));
      refusal = "shell 请求被拒绝";
    }
    return rc == SSH_AGAIN ? SSH_AGAIN : SSH_OK;
  };
  // A refused terminal is no error: the shell still runs without one.
  ChannelSetup setup{pty_request(cols, rows, true), std::move(shell)};
  auto begin = [&](asio::any_io_executor ex) { return handle_->begin_open_channel(ex, kShellQueue, std::move(setup)); };
  auto channel = co_await open_in_turn(connection_lock_, begin);
  co_return std::make_shared<SshShell>(handle_, std::move(channel));
}

awaitable<std::shared_ptr<ShellHandle>> SshTransport::open_stream(std::string command, std::uint16_t cols,
                                                                  std::uint16_t rows) {
  refuse_if_closed();
  ChannelSetup setup{pty_request(cols, rows, false), exec_request(std::move(command))};
  auto begin = [&](asio::any_io_executor ex) { return handle_->begin_open_channel(ex, kShellQueue, std::move(setup)); };
  auto channel = co_await open_in_turn(connection_lock_, begin);
  co_return std::make_shared<SshShell>(handle_, std::move(channel));
}

awaitable<ExecOutput> SshTransport::exec(std::string command, std::chrono::nanoseconds timeout) {
  refuse_if_closed();
  const auto start = Clock::now();
  ChannelSetup setup{exec_request(command)};
  auto begin = [&](asio::any_io_executor ex) { return handle_->begin_open_channel(ex, kExecQueue, std::move(setup)); };
  auto opening = open_in_turn(connection_lock_, begin);
  auto opened = co_await std::move(opening);
  ReleaseOnExit release{std::move(opened)};
  const auto& channel = release.channel;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto sent = Clock::now();
  if (timeout > Clock::time_point::max() - sent) timer.expires_at(Clock::time_point::max());
  else timer.expires_at(sent + std::chrono::duration_cast<Clock::duration>(timeout));

  std::string out, err;
  bool truncated = false;
  for (;;) {
    auto step = co_await race(channel->next(), timer.async_wait(asio::use_awaitable));
    if (step.index() == 1)
      throw AppError(ErrorKind::Timeout, fmt::format("命令超时（{}s）: {}", whole_seconds(timeout), command));
    auto& chunk = std::get<0>(step);
    if (!chunk) break;
    // The cap is tested before the append: a buffer may pass it by one chunk.
    std::string& buf = chunk->extended ? err : out;
    if (buf.size() < (chunk->extended ? kStderrCap : kStdoutCap)) buf += chunk->bytes;
    else truncated = true;
  }
  if (auto why = channel->error(); !why.empty()) throw AppError(ErrorKind::Ssh, why);

  ExecOutput result;
  // Up to 10 MiB to check and mend: off the loop when long (see runtime.hpp).
  auto mending = cpu_work(std::tuple{std::move(out), std::move(err)}, [](const auto& streams) {
    return std::pair{utf8_lossy(std::get<0>(streams)), utf8_lossy(std::get<1>(streams))};
  });
  std::tie(result.stdout_text, result.stderr_text) = co_await std::move(mending);
  if (auto status = channel->exit_status()) result.exit_code = static_cast<int>(*status);
  result.duration_ms = whole_millis(Clock::now() - start);
  result.truncated = truncated;
  co_return result;
}

awaitable<std::shared_ptr<RemoteFs>> SshTransport::fs() {
  auto sftp_guard = co_await sftp_lock_.lock();
  // A session whose server process has gone is replaced, so one lost
  // subsystem does not leave a live connection without files.
  if (!sftp_ || !sftp_->is_open()) {
    sftp_.reset();
    sftp_ = co_await open_sftp();
  }
  co_return std::make_shared<SftpFs>(sftp_);
}

awaitable<std::shared_ptr<sftp::SftpClient>> SshTransport::open_sftp() {
  ChannelRequest subsystem = [](ssh_session s, ssh_channel ch, std::string& refusal) {
    int rc = ssh_channel_request_subsystem(ch, "sftp");
    if (rc == SSH_ERROR) {
      if (!refused(s)) throw AppError(ErrorKind::Sftp, library_error_text(s, "SFTP 子系统请求失败"));
      // Shows up as the handshake's failure, at once rather than after
      // its time-out.
      refusal = "子系统 sftp 被拒绝";
    }
    return rc == SSH_AGAIN ? SSH_AGAIN : SSH_OK;
  };
  ChannelSetup setup{std::move(subsystem)};
  auto begin = [&](asio::any_io_executor ex) { return handle_->begin_open_channel(ex, kSftpQueue, std::move(setup)); };
  auto channel = co_await open_in_turn(connection_lock_, begin);
  auto stream = std::make_shared<ChannelStream>(std::move(channel));
  std::shared_ptr<sftp::SftpClient> client;
  std::string failure;
  try {
    client = co_await sftp::SftpClient::open(stream);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!client) throw AppError(ErrorKind::Sftp, fmt::format("SFTP 初始化失败: {}", failure));
  co_return client;
}

awaitable<std::shared_ptr<Channel>> SshTransport::open_direct_tcpip(DirectTcpip to, asio::ip::tcp::socket* splice) {
  // The socket is taken only as the open begins: until then it is the caller's.
  auto begin = [&](asio::any_io_executor ex) {
    return handle_->begin_open_direct_tcpip(ex, std::move(to), kForwardQueue, kForwardQueue,
                                            splice ? splice->release() : -1);
  };
  co_return co_await open_in_turn(connection_lock_, begin);
}

awaitable<std::chrono::nanoseconds> SshTransport::probe() {
  const auto start = Clock::now();
  co_await exec(": ; true", std::chrono::seconds(10));
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

awaitable<void> SshTransport::disconnect() {
  closed_ = true;
  auto guard = co_await connection_lock_.lock();
  co_await handle_->close();
}

bool SshTransport::is_alive() const { return !closed_ && !handle_->dead(); }

}  // namespace pelorix::ssh
