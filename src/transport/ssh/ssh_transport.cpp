#include "transport/ssh/ssh_transport.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "server/error.hpp"
#include "server/json.hpp"
#include "transport/sftp/sftp_fs.hpp"
#include "transport/ssh/channel.hpp"
#include "transport/ssh/channel_stream.hpp"
#include "transport/ssh/ssh_shell.hpp"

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

// Releases the channel when the operation ends in any way, before the
// connection lock (declared earlier) goes.
struct ReleaseOnExit {
  std::shared_ptr<Channel> channel;
  ~ReleaseOnExit() {
    if (channel) channel->release();
  }
};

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
  auto guard = co_await connection_lock_.lock();
  ChannelSetup setup = [cols, rows](ssh_session s, ssh_channel ch, Channel& channel) {
    // A refused terminal is no error: the shell still runs without one.
    if (ssh_channel_request_pty_size(ch, "xterm-256color", cols, rows) != SSH_OK && !refused(s))
      throw AppError(ErrorKind::Ssh, fmt::format("PTY 请求失败: {}", ssh_get_error(s)));
    if (ssh_channel_request_shell(ch) != SSH_OK) {
      if (!refused(s)) throw AppError(ErrorKind::Ssh, fmt::format("shell 请求失败: {}", ssh_get_error(s)));
      channel.fail("shell 请求被拒绝");
    }
  };
  // Named first (see runtime.hpp on GCC 12 and co_await).
  auto opening = handle_->open_channel(kShellQueue, std::move(setup));
  auto channel = co_await std::move(opening);
  co_return std::make_shared<SshShell>(handle_, std::move(channel));
}

awaitable<std::shared_ptr<ShellHandle>> SshTransport::open_stream(std::string command, std::uint16_t cols,
                                                                  std::uint16_t rows) {
  refuse_if_closed();
  auto guard = co_await connection_lock_.lock();
  ChannelSetup setup = [command = std::move(command), cols, rows](ssh_session s, ssh_channel ch, Channel&) {
    if (ssh_channel_request_pty_size(ch, "xterm-256color", cols, rows) != SSH_OK)
      throw AppError(ErrorKind::Ssh, fmt::format("PTY 请求失败: {}", ssh_get_error(s)));
    if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK)
      throw AppError(ErrorKind::Ssh, fmt::format("exec 失败: {}", ssh_get_error(s)));
  };
  auto opening = handle_->open_channel(kShellQueue, std::move(setup));
  auto channel = co_await std::move(opening);
  co_return std::make_shared<SshShell>(handle_, std::move(channel));
}

awaitable<ExecOutput> SshTransport::exec(std::string command, std::chrono::nanoseconds timeout) {
  refuse_if_closed();
  const auto start = Clock::now();
  auto guard = co_await connection_lock_.lock();
  ChannelSetup setup = [command](ssh_session s, ssh_channel ch, Channel&) {
    if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK)
      throw AppError(ErrorKind::Ssh, fmt::format("exec 失败: {}", ssh_get_error(s)));
  };
  // Neither inside a braced initializer nor a temporary in the co_await
  // (see runtime.hpp on GCC 12 and co_await).
  auto opening = handle_->open_channel(kExecQueue, std::move(setup));
  auto opened = co_await std::move(opening);
  ReleaseOnExit release{std::move(opened)};
  const auto& channel = release.channel;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto sent = Clock::now();
  if (timeout > Clock::time_point::max() - sent) timer.expires_at(Clock::time_point::max());
  else timer.expires_at(sent + std::chrono::duration_cast<Clock::duration>(timeout));

  using namespace asio::experimental::awaitable_operators;
  std::string out, err;
  bool truncated = false;
  for (;;) {
    auto step = co_await (channel->next() || timer.async_wait(asio::use_awaitable));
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
  result.stdout_text = utf8_lossy(out);
  result.stderr_text = utf8_lossy(err);
  if (auto status = channel->exit_status()) result.exit_code = static_cast<int>(*status);
  result.duration_ms = whole_millis(Clock::now() - start);
  result.truncated = truncated;
  co_return result;
}

awaitable<std::shared_ptr<RemoteFs>> SshTransport::fs() {
  auto sftp_guard = co_await sftp_lock_.lock();
  if (sftp_ && sftp_->is_open()) co_return std::make_shared<SftpFs>(sftp_);
  sftp_.reset();
  auto guard = co_await connection_lock_.lock();
  ChannelSetup setup = [](ssh_session s, ssh_channel ch, Channel& channel) {
    if (ssh_channel_request_subsystem(ch, "sftp") != SSH_OK) {
      if (!refused(s)) throw AppError(ErrorKind::Sftp, fmt::format("SFTP 子系统请求失败: {}", ssh_get_error(s)));
      // Shows up as the handshake's failure, at once rather than after
      // its time-out.
      channel.fail("子系统 sftp 被拒绝");
    }
  };
  auto opening = handle_->open_channel(kSftpQueue, std::move(setup));
  auto channel = co_await std::move(opening);
  auto stream = std::make_shared<ChannelStream>(std::move(channel));
  std::shared_ptr<sftp::SftpClient> client;
  std::string failure;
  try {
    auto starting = sftp::SftpClient::open(stream);
    client = co_await std::move(starting);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!client) throw AppError(ErrorKind::Sftp, fmt::format("SFTP 初始化失败: {}", failure));
  sftp_ = client;
  co_return std::make_shared<SftpFs>(std::move(client));
}

awaitable<std::shared_ptr<Channel>> SshTransport::open_direct_tcpip(DirectTcpip to) {
  auto guard = co_await connection_lock_.lock();
  // Named first (see runtime.hpp on GCC 12 and co_await).
  auto opening = handle_->open_direct_tcpip(std::move(to), kForwardQueue, kForwardQueue);
  co_return co_await std::move(opening);
}

awaitable<std::chrono::nanoseconds> SshTransport::probe() {
  const auto start = Clock::now();
  auto running = exec(": ; true", std::chrono::seconds(10));
  co_await std::move(running);
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

awaitable<void> SshTransport::disconnect() {
  closed_ = true;
  auto guard = co_await connection_lock_.lock();
  co_await handle_->close();
}

bool SshTransport::is_alive() const { return !closed_ && !handle_->dead(); }

}  // namespace pelorix::ssh
