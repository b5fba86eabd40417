// LocalPty: a shell on a pseudo-terminal of the server host, the local form
// of ShellHandle. Its output is read on the reactor of the executor of the
// first read (the consumer's own thread: no thread in between), ahead of the
// consumer by a bounded amount, handed over whole at the next read, so a
// consumer that stops asking leaves the terminal buffer full and the shell
// waiting. Writes are queued in order and written as the terminal takes
// them, awaited on the I/O runtime. Dropping the handle closes the master,
// which hangs up the shell; a thread of its own waits out the shell's grace
// time and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/shell_input.hpp"
#include "transport/transport.hpp"

namespace pelorix {

struct PtyCore;
class PtyInput;
class PtyOutput;

struct PtySpawn {
  std::string program;
  std::vector<std::string> args;
  std::string start_dir;                 // empty: the server's working directory
  bool home_fallback = false;            // start_dir is the home: / when it cannot be entered, with a notice
  std::optional<std::string> force_lang; // LANG for the child when set
  std::uint16_t cols = 80, rows = 24;
  // How long a write may wait while the terminal takes none of its input.
  std::chrono::milliseconds input_stall = kShellInputStall;
};

class LocalPty final : public ShellHandle {
 public:
  // Opens the terminal and starts the program on it. Blocking (waits for
  // the exec): call it on the blocking pool. `Internal` "ConPTY 打开失败: {}",
  // "shell 启动失败: {}" or "PTY reader 失败: {}".
  static std::shared_ptr<LocalPty> start(const PtySpawn& spawn);
  ~LocalPty() override;

  awaitable<ShellEvent> read() override;
  // Waits while the terminal is full; a kill fails it and every write
  // queued behind it with `Io`, and a terminal that takes none of the input
  // for the spawn's input_stall fails it with Timeout (shell_input.hpp).
  awaitable<void> write(std::string bytes) override;
  awaitable<void> resize(std::uint16_t cols, std::uint16_t rows) override;
  void kill() noexcept override;
  bool input_waiting() const noexcept override;
  AssetKind kind() const noexcept override { return AssetKind::Local; }
  std::optional<bool> shell_in_foreground() const noexcept override;
  std::optional<std::string> working_directory() const override;
  bool reads_utf8() const noexcept override { return utf8_; }

  pid_t pid() const noexcept;

  // `out_fd` and `exit_fd` (duplicates of the master and of the process's
  // descriptor) become the output side's at the first read.
  LocalPty(std::shared_ptr<PtyCore> core, std::shared_ptr<PtyInput> input, int out_fd, int exit_fd)
      : core_(std::move(core)), input_(std::move(input)), out_fd_(out_fd), exit_fd_(exit_fd) {}

 private:
  // The output side, made on `ex` at the first read.
  std::shared_ptr<PtyOutput> output(const asio::any_io_executor& ex);

  std::shared_ptr<PtyCore> core_;
  std::shared_ptr<PtyInput> input_;
  std::mutex output_mu_;  // guards the three below
  std::shared_ptr<PtyOutput> output_;
  int out_fd_ = -1;
  int exit_fd_ = -1;
  bool utf8_ = false;
};

}  // namespace pelorix
