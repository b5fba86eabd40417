// InputSink: where a tab's typed bytes and size changes go, the shell the
// tab was opened with (a local pseudo-terminal or an SSH session channel).
// Held through shared_ptr so a writer keeps it after letting go of the tab's
// lock.
#pragma once

#include <memory>

#include "transport/transport.hpp"

namespace pelorix::terminal {

class InputSink {
 public:
  explicit InputSink(std::shared_ptr<ShellHandle> shell) : shell_(std::move(shell)) {}
  awaitable<void> write(std::string bytes) { return shell_->write(std::move(bytes)); }
  awaitable<void> resize(std::uint16_t cols, std::uint16_t rows) { return shell_->resize(cols, rows); }

 private:
  std::shared_ptr<ShellHandle> shell_;
};

}  // namespace pelorix::terminal
