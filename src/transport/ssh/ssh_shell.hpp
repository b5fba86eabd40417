// SshShell: the ShellHandle of an SSH session, one "session" channel with a
// pseudo-terminal and a login shell. Its read side is pulled from the
// channel's queue: a consumer that stops reading lets the queue fill, the
// channel stops being read and the remote shell waits.
//
// A shell does not keep its connection alive: the transport owns that, and
// a tab that outlives its session's link (a disconnected session keeps its
// tabs) must not hold the connection's thread and socket with it.
#pragma once

#include <memory>

#include "transport/ssh/channel.hpp"
#include "transport/ssh/client_handle.hpp"
#include "transport/transport.hpp"

namespace pelorix::ssh {

class SshShell : public ShellHandle {
 public:
  SshShell(std::weak_ptr<SshClientHandle> handle, std::shared_ptr<Channel> channel);
  // Gives the channel up.
  ~SshShell() override;

  // Output (error-stream bytes merged in), then Exit with the status the
  // server reported and, when the channel ended early, why.
  awaitable<ShellEvent> read() override;
  awaitable<void> write(std::string bytes) override;
  // A window-change request with the new size, pixel sizes 0. Ssh "SSH
  // 连接已断开" once the connection is gone.
  awaitable<void> resize(std::uint16_t cols, std::uint16_t rows) override;
  void kill() noexcept override;
  bool input_waiting() const noexcept override { return channel_->input_waiting(); }
  AssetKind kind() const noexcept override { return AssetKind::Ssh; }

 private:
  std::weak_ptr<SshClientHandle> handle_;
  std::shared_ptr<Channel> channel_;
};

}  // namespace pelorix::ssh
