// A transport whose exec answers from a script and keeps every command line
// it was given, for the docker runner's tests (no shell, no docker).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "transport/transport.hpp"

namespace pelorix::docker::testing {

class ScriptedTransport final : public Transport {
 public:
  // The answer of the first entry whose key starts the command line; an
  // empty success when none does.
  std::map<std::string, ExecOutput> answers;
  std::vector<std::string> commands;
  AssetKind kind_name = AssetKind::Ssh;

  awaitable<ExecOutput> exec(std::string command, std::chrono::nanoseconds) override {
    commands.push_back(command);
    for (const auto& [prefix, out] : answers)
      if (command.starts_with(prefix)) co_return out;
    co_return ExecOutput{};
  }
  awaitable<std::shared_ptr<ShellHandle>> open_shell(std::uint16_t, std::uint16_t) override {
    throw AppError(ErrorKind::Unsupported, "shell");
  }
  awaitable<std::shared_ptr<RemoteFs>> fs() override { throw AppError(ErrorKind::Unsupported, "fs"); }
  awaitable<std::chrono::nanoseconds> probe() override { co_return std::chrono::nanoseconds(0); }
  awaitable<void> disconnect() override { co_return; }
  AssetKind kind() const noexcept override { return kind_name; }
};

inline ExecOutput exited(std::optional<int> code, std::string out, std::string err = {}) {
  ExecOutput o;
  o.exit_code = code;
  o.stdout_text = std::move(out);
  o.stderr_text = std::move(err);
  return o;
}

}  // namespace pelorix::docker::testing
