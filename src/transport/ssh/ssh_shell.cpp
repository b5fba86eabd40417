/*
 * Adapts one channel to the shell interface: output is pulled chunk by chunk, input is written
 * straight to the channel, and a resize runs as a job on the connection. When no chunk comes back
 * the output is over, and only then are exit status and error read.
 */
#include "transport/ssh/ssh_shell.hpp"

#include "base/error.hpp"
#include "transport/shell_input.hpp"

namespace pelorix::ssh {

SshShell::SshShell(std::weak_ptr<SshClientHandle> handle, std::shared_ptr<Channel> channel)
    : handle_(std::move(handle)), channel_(std::move(channel)) {}

SshShell::~SshShell() { channel_->release(); }

awaitable<ShellEvent> SshShell::read() {
  auto chunk = co_await channel_->next();
  ShellEvent ev;
  if (chunk) {
    ev.bytes = std::move(chunk->bytes);
    co_return ev;
  }
  ev.kind = ShellEvent::Kind::Exit;
  ev.exit_code = channel_->exit_status();
  ev.error = channel_->error();
  co_return ev;
}

awaitable<void> SshShell::write(std::string bytes) { co_await channel_->write_input(bytes, kShellInputStall); }

awaitable<void> SshShell::resize(std::uint16_t cols, std::uint16_t rows) {
  // Locked for this call only; the job holds its own reference to the channel.
  auto handle = handle_.lock();
  if (!handle) throw AppError(ErrorKind::Ssh, "SSH 连接已断开");
  auto job = [channel = channel_, cols, rows](ssh_session) { channel->change_size(cols, rows); };
  co_await handle->call(std::move(job));
}

void SshShell::kill() noexcept { channel_->release(); }

}  // namespace pelorix::ssh
