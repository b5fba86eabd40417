// SshTransport: the Transport of a session reached over SSH, built by
// ssh_connect around one authenticated connection. Every command, shell
// and SFTP session is a channel of that connection.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/async_mutex.hpp"
#include "transport/sftp/client.hpp"
#include "transport/ssh/client_handle.hpp"
#include "transport/ssh/connect_params.hpp"
#include "transport/ssh/host_key.hpp"
#include "transport/transport.hpp"

namespace pelorix::ssh {

class SshTransport : public Transport {
 public:
  // `params` arrive with their secrets already wiped.
  SshTransport(SshConnectParams params, std::string session_id, std::shared_ptr<KnownHostLookup> known_hosts,
               std::shared_ptr<SshClientHandle> handle);

  // A login shell on a pseudo-terminal ("xterm-256color", cols x rows).
  // The server's replies are not awaited as errors: a refused terminal
  // still gives a shell; a refused shell ends the reader at once.
  awaitable<std::shared_ptr<ShellHandle>> open_shell(std::uint16_t cols, std::uint16_t rows) override;
  // `command` on a channel of its own with a pseudo-terminal
  // ("xterm-256color", cols x rows), opened under the connection lock. A
  // refused terminal or command is Ssh with the library's text: unlike a
  // shell, a container's shell is no use without its terminal.
  awaitable<std::shared_ptr<ShellHandle>> open_stream(std::string command, std::uint16_t cols,
                                                      std::uint16_t rows) override;
  // Runs `command` on its own channel; the connection lock is held only
  // while the open is begun, so commands, shells, file calls and forwards
  // on one connection run side by side. The deadline starts once the
  // request is sent; nothing is written to the command's input, nor is it
  // closed. Output past 8 MiB (stdout) and 2 MiB (stderr) is read and
  // dropped, flagged as truncated.
  awaitable<ExecOutput> exec(std::string command, std::chrono::nanoseconds timeout) override;
  // The connection's one SFTP session, opened on first use (SFTP lock, then
  // open_sftp) and cached while it stays open; a call that finds it
  // ended (its server process gone, say) opens a new one. A failed open
  // leaves nothing cached.
  awaitable<std::shared_ptr<RemoteFs>> fs() override;
  // A new SFTP session on a channel of its own, cached nowhere: the
  // "sftp" subsystem, then the version handshake (and the server's limits
  // when offered). Sftp "SFTP 子系统请求失败: {}" / "SFTP 初始化失败: {}";
  // Ssh or Timeout from the open as for every channel.
  awaitable<std::shared_ptr<sftp::SftpClient>> open_sftp();
  // A "direct-tcpip" channel to `to.host`:`to.port` as the server reaches
  // them. The closed flag is not looked at: on a closed connection the
  // open itself fails. Ssh with the library's text when refused or lost.
  // Little waits in the channel either way, so a forwarded connection
  // moves at the pace of its slower side.
  //
  // Every open here is begun in turn under the connection lock and its
  // answer awaited without the lock; an open the server leaves unanswered
  // fails alone, as Timeout, after the connection's open limit (30 s).
  //
  // With `splice`, that socket goes to the channel as the open is begun
  // (Channel::splice), so its bytes move from the server's confirmation on
  // without a round through the caller; `*splice` is left closed, and the
  // socket is closed when the open fails.
  awaitable<std::shared_ptr<Channel>> open_direct_tcpip(DirectTcpip to, asio::ip::tcp::socket* splice = nullptr);
  // The time `exec(": ; true", 10 s)` takes; its result is not looked at.
  awaitable<std::chrono::nanoseconds> probe() override;

  // Marks the transport closed first, then sends the disconnect message
  // (reason 11, "bye") in turn after the opens already begun; commands
  // still running end with the connection. Always succeeds, also when
  // repeated.
  awaitable<void> disconnect() override;

  AssetKind kind() const noexcept override { return AssetKind::Ssh; }

  // False once disconnect began or the connection's thread saw the link
  // die; costs no round trip and never waits.
  bool is_alive() const override;

  const SshConnectParams& params() const noexcept { return params_; }
  const std::string& session_id() const noexcept { return session_id_; }
  // The connection and the lock that orders channel opens and the
  // disconnect on it (see runtime.hpp).
  const std::shared_ptr<SshClientHandle>& handle() const noexcept { return handle_; }
  AsyncMutex& connection_lock() noexcept { return connection_lock_; }

 private:
  void refuse_if_closed() const;

  SshConnectParams params_;
  std::string session_id_;
  std::shared_ptr<KnownHostLookup> known_hosts_;
  std::shared_ptr<SshClientHandle> handle_;
  AsyncMutex connection_lock_;
  AsyncMutex sftp_lock_;
  std::shared_ptr<sftp::SftpClient> sftp_;  // under sftp_lock_
  std::atomic<bool> closed_{false};
};

}  // namespace pelorix::ssh
