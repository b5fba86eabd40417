// What the assistant is told about the user's surroundings before its first
// model call: the scoped connection, a reconnaissance snapshot of the host
// (six read-only commands, kept a minute per session), the tab's last lines
// and the user's selection, fitted into a budget and rendered as headed
// blocks of one context text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/tools/tool_env.hpp"
#include "base/runtime.hpp"
#include "transport/transport.hpp"

namespace pelorix::ai {

struct AgentConnection {
  std::string name;
  AssetKind kind;
  std::optional<std::string> host;  // "host:port" of the scope's asset
  std::optional<std::string> cwd;   // only transports that track one
};

struct AgentContext {
  std::vector<std::string> lines;  // the tab's last 80 lines
  std::optional<AgentConnection> connection;
  std::optional<std::string> screen;
  std::optional<std::string> recon;
  std::optional<std::string> selection;
};

// Snapshots by session id; an entry younger than a minute is reused.
class ReconCache {
 public:
  std::optional<std::string> fresh(const std::string& session_id, std::uint64_t now_ms) const;
  void put(const std::string& session_id, std::uint64_t taken_ms, std::string text);

 private:
  struct Entry {
    std::uint64_t taken_ms = 0;
    std::string text;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The six reconnaissance commands, in the order they run.
const std::vector<std::string>& recon_commands();

awaitable<std::string> recon_snapshot(ReconCache& cache, const std::string& session_id,
                                      std::shared_ptr<Transport> transport);

awaitable<AgentContext> gather_agent_context(const ToolEnv& env, ReconCache& cache,
                                             std::optional<std::string> selection);

// Shortens the context in place when it exceeds 65536 bytes.
void fit_context_budget(AgentContext& ctx);

// The headed blocks; empty when none applies.
std::string append_context_blocks(const AgentContext& ctx);

}  // namespace pelorix::ai
