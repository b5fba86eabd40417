// LocalPty: a shell on a pseudo-terminal of the server host, the local form
// of ShellHandle. Each one has its own reader thread that reads the master
// ahead of the consumer by a bounded amount, handed over whole at the next
// read, so a consumer that stops asking leaves the terminal buffer full and
// the shell waiting. Writes are
// queued in order and written as the terminal takes them, awaited on the
// I/O runtime; the thread alone closes the master, when the handle is
// dropped, which hangs up the shell.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/transport.hpp"

namespace pelorix {

struct PtyCore;
class PtyInput;

struct PtySpawn {
  std::string program;
  std::vector<std::string> args;
  std::string start_dir;                 // empty: the server's working directory
  std::optional<std::string> force_lang; // LANG for the child when set
  std::uint16_t cols = 80, rows = 24;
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
  // queued behind it with `Io`.
  awaitable<void> write(std::string bytes) override;
  awaitable<void> resize(std::uint16_t cols, std::uint16_t rows) override;
  void kill() noexcept override;
  bool input_waiting() const noexcept override;
  std::string_view kind() const noexcept override { return "local"; }

  pid_t pid() const noexcept;

  LocalPty(std::shared_ptr<PtyCore> core, std::shared_ptr<PtyInput> input)
      : core_(std::move(core)), input_(std::move(input)) {}

 private:
  std::shared_ptr<PtyCore> core_;
  std::shared_ptr<PtyInput> input_;
};

}  // namespace pelorix
