// A transport whose exec answers from a script and keeps every command line
// and time-out it was given (no shell, no peer). It has no shell and no
// file system: those fail with Unsupported when awaited, as a real
// transport's would.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "transport/transport.hpp"

namespace pelorix::test {

class ScriptedTransport final : public Transport {
 public:
  // How exec answers a command line: `script` when set (it may throw);
  // else the answer of the first entry whose key starts the line; else an
  // empty success.
  std::function<ExecOutput(const std::string& command)> script;
  std::map<std::string, ExecOutput> answers;
  std::vector<std::string> commands;
  std::vector<std::chrono::nanoseconds> timeouts;
  AssetKind kind_name = AssetKind::Ssh;

  awaitable<ExecOutput> exec(std::string command, std::chrono::nanoseconds timeout) override {
    commands.push_back(command);
    timeouts.push_back(timeout);
    if (script) co_return script(command);
    for (const auto& [prefix, out] : answers)
      if (command.starts_with(prefix)) co_return out;
    co_return ExecOutput{};
  }
  awaitable<std::shared_ptr<ShellHandle>> open_shell(std::uint16_t, std::uint16_t) override {
    throw AppError(ErrorKind::Unsupported, "没有终端");
    co_return nullptr;
  }
  awaitable<std::shared_ptr<RemoteFs>> fs() override {
    throw AppError(ErrorKind::Unsupported, "没有文件系统");
    co_return nullptr;
  }
  awaitable<std::chrono::nanoseconds> probe() override { co_return std::chrono::nanoseconds(0); }
  awaitable<void> disconnect() override { co_return; }
  AssetKind kind() const noexcept override { return kind_name; }
};

// What a command that ended with `code` printed.
inline ExecOutput exited(std::optional<int> code, std::string out, std::string err = {}) {
  ExecOutput o;
  o.exit_code = code;
  o.stdout_text = std::move(out);
  o.stderr_text = std::move(err);
  return o;
}

}  // namespace pelorix::test
