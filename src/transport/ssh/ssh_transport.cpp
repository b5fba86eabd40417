#include "transport/ssh/ssh_transport.hpp"

#include "server/error.hpp"

namespace pelorix::ssh {

SshTransport::SshTransport(SshConnectParams params, std::string session_id,
                           std::shared_ptr<KnownHostLookup> known_hosts, std::shared_ptr<SshClientHandle> handle)
    : params_(std::move(params)),
      session_id_(std::move(session_id)),
      known_hosts_(std::move(known_hosts)),
      handle_(std::move(handle)) {}

void SshTransport::refuse_if_closed() const {
  if (closed_) throw AppError(ErrorKind::Disconnected, "SSH 连接已关闭");
}

// Channels (shells, commands, SFTP) come with the channel layer; until then
// these say so instead of pretending.
awaitable<std::shared_ptr<ShellHandle>> SshTransport::open_shell(std::uint16_t, std::uint16_t) {
  refuse_if_closed();
  throw AppError(ErrorKind::Unsupported, "SSH 终端尚未接入");
  co_return nullptr;
}

awaitable<ExecOutput> SshTransport::exec(std::string, std::chrono::nanoseconds) {
  refuse_if_closed();
  throw AppError(ErrorKind::Unsupported, "SSH 命令执行尚未接入");
  co_return ExecOutput{};
}

awaitable<std::shared_ptr<RemoteFs>> SshTransport::fs() {
  throw AppError(ErrorKind::Unsupported, "SFTP 尚未接入");
  co_return nullptr;
}

awaitable<std::chrono::nanoseconds> SshTransport::probe() {
  refuse_if_closed();
  throw AppError(ErrorKind::Unsupported, "SSH 命令执行尚未接入");
  co_return std::chrono::nanoseconds{};
}

awaitable<void> SshTransport::disconnect() {
  closed_ = true;
  auto guard = co_await connection_lock_.lock();
  co_await handle_->close();
}

bool SshTransport::is_alive() const { return !closed_ && !handle_->dead(); }

}  // namespace pelorix::ssh
