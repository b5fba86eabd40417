// WinRmTransport: a Windows target reached through WinRM. There is no
// terminal: every command is one PowerShell script run to its end in a new
// remote shell. The transport tracks a working directory itself, so a
// series of commands feels like one shell: each starts in the tracked
// directory and reports where it ended (see powershell.hpp's markers).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "transport/transport.hpp"
#include "transport/winrm/winrm_client.hpp"

namespace pelorix::winrm {

// The tracked directory, shared by the transport and its file systems.
struct TrackedDirectory {
  mutable std::mutex mu;
  std::string dir;
  std::string get() const;
  void set(std::string d);
};

class WinRmTransport final : public Transport {
 public:
  WinRmTransport(std::string host, std::shared_ptr<WinRmClient> client, std::string cwd = "C:\\");

  awaitable<std::shared_ptr<ShellHandle>> open_shell(std::uint16_t cols, std::uint16_t rows) override;
  awaitable<ExecOutput> exec(std::string command, std::chrono::nanoseconds timeout) override;
  awaitable<std::shared_ptr<RemoteFs>> fs() override;
  awaitable<std::chrono::nanoseconds> probe() override;
  awaitable<void> disconnect() override;
  AssetKind kind() const noexcept override { return AssetKind::Winrm; }
  std::optional<std::string> cwd() const override { return cwd_->get(); }
  void set_cwd(std::string dir) override { cwd_->set(std::move(dir)); }

  const std::string& host() const noexcept { return host_; }

 private:
  std::string host_;
  std::shared_ptr<WinRmClient> client_;
  std::shared_ptr<TrackedDirectory> cwd_;
};

// Text of what the host wrote to standard error: decoded, CLIXML records
// turned into plain text.
std::string winrm_error_text(std::string_view stderr_bytes);

}  // namespace pelorix::winrm
