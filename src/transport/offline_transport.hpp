// OfflineTransport: what a session that is not connected has in place of
// its link. It holds nothing (no thread, socket, library session or file
// system) and refuses every operation with Disconnected, so a session can
// stay listed with its tabs for as long as the user likes at no cost, and
// every caller that asks it for work gets the one clear error.
#pragma once

#include "transport/transport.hpp"

namespace pelorix {

class OfflineTransport final : public Transport {
 public:
  // `kind`: the kind of the link it stands in for (Ssh, Winrm).
  explicit OfflineTransport(AssetKind kind);

  awaitable<std::shared_ptr<ShellHandle>> open_shell(std::uint16_t cols, std::uint16_t rows) override;
  awaitable<std::shared_ptr<ShellHandle>> open_stream(std::string command, std::uint16_t cols,
                                                      std::uint16_t rows) override;
  awaitable<ExecOutput> exec(std::string command, std::chrono::nanoseconds timeout) override;
  awaitable<std::shared_ptr<RemoteFs>> fs() override;
  awaitable<std::chrono::nanoseconds> probe() override;
  awaitable<void> disconnect() override { co_return; }
  AssetKind kind() const noexcept override { return kind_; }
  bool is_alive() const override { return false; }

  // Disconnected "SSH 连接已关闭" (or the WinRM form), the error of every
  // operation above.
  [[noreturn]] void refuse() const;

 private:
  AssetKind kind_;
};

}  // namespace pelorix
