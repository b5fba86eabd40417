// LocalTransport: the Transport of the machine the server runs on. Shells
// are local pseudo-terminals, commands are child processes, the file system
// is LocalFs. It never loses its link and has nothing to close.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "transport/local_pty.hpp"
#include "transport/transport.hpp"

namespace pelorix {

class LocalTransport final : public Transport {
 public:
  // `shell`: the program to run; absent means $SHELL, else /bin/sh. The
  // start directory begins as the server user's home directory.
  explicit LocalTransport(std::optional<std::string> shell = std::nullopt);

  awaitable<std::shared_ptr<ShellHandle>> open_shell(std::uint16_t cols, std::uint16_t rows) override;
  // local_build_shell_command's pseudo-terminal.
  awaitable<std::shared_ptr<ShellHandle>> open_stream(std::string command, std::uint16_t cols,
                                                      std::uint16_t rows) override;
  awaitable<ExecOutput> exec(std::string command, std::chrono::nanoseconds timeout) override;
  awaitable<std::shared_ptr<RemoteFs>> fs() override;
  awaitable<std::chrono::nanoseconds> probe() override;
  awaitable<void> disconnect() override;
  AssetKind kind() const noexcept override { return AssetKind::Local; }

  // Where shells and commands start (the asset's "cwd" option); empty means
  // the server's own working directory. Not reported through `cwd()`, which
  // stays absent for this kind. A shell that cannot enter the user's home
  // starts in / with a notice, as a login over SSH does; one that cannot
  // enter a directory set here fails to start.
  void set_start_dir(std::string dir);
  std::string start_dir() const;
  const std::optional<std::string>& shell() const noexcept { return shell_; }

  // A new pseudo-terminal running the chosen shell with `args`, in the start
  // directory, with TERM and (when forced) LANG set. `Internal` on failure.
  awaitable<std::shared_ptr<LocalPty>> local_open_pty(std::uint16_t cols, std::uint16_t rows,
                                                      std::vector<std::string> args);

 private:
  std::optional<std::string> shell_;
  mutable std::mutex start_dir_mu_;
  std::string start_dir_;        // guarded by start_dir_mu_
  bool start_dir_is_home_ = true;  // guarded by start_dir_mu_
};

// The long-lived command stream of a local session (container logs and
// exec): the chosen shell with "-lc" and `command` on a new pseudo-terminal.
awaitable<std::shared_ptr<LocalPty>> local_build_shell_command(LocalTransport& transport, std::string command,
                                                               std::uint16_t cols, std::uint16_t rows);

}  // namespace pelorix
