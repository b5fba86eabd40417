// AppState: the application's state, one record for the routes and every
// command. It lives here, in the front door, the lowest area that sees
// every member; the floor only declares it (base/command.hpp), so a call
// carries it by reference to any area, and only the areas that include
// this header look inside. Built once at start-up (bin/serve.cpp) and not
// changed after, apart from what start-up fills in before serving; what
// changes lives behind locks in its members. Held by a shared_ptr
// (start-up's); long-lived work keeps a weak_ptr.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "ai/agent/agent_context.hpp"
#include "ai/agent/takeover_registry.hpp"
#include "ai/provider/ai_state.hpp"
#include "ai/tools/job_registry.hpp"
#include "base/command.hpp"
#include "db/conn_registry.hpp"
#include "server/body_budget.hpp"
#include "server/browser_boundary.hpp"
#include "server/platform.hpp"
#include "server/reply_budget.hpp"
#include "session/registry.hpp"
#include "store/pool.hpp"
#include "vault/vault.hpp"

namespace pelorix {

class Hub;

namespace session {
struct SessionServices;
}

inline constexpr std::size_t kBodyLimit = 256u * 1024u * 1024u;

struct AppState : std::enable_shared_from_this<AppState> {
  explicit AppState(std::size_t reply_budget_bytes = kReplyBudgetBytes) : reply_budget(reply_budget_bytes) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // What the areas below the commands see of it (the data directory, the
  // emitter, the I/O runtime); a call hands it on as `call.app`.
  AppHandle app;
  HostPlatform platform;
  bool sync_only = false;  // the relay mode (--sync-only)
  // Opened at start-up. Without a store every sync request is refused.
  std::shared_ptr<store::StorePool> store;
  // Set at start-up by vault::vault_start; /healthz reports its status
  // (null without one).
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<session::SessionRegistry> sessions = std::make_shared<session::SessionRegistry>();
  // Built once the registry, store and vault are set (commands::session_services_start).
  std::shared_ptr<const session::SessionServices> session_services;
  std::shared_ptr<ai::AiState> ai;  // set at start-up by ai::ai_settings_start
  std::shared_ptr<ai::AiJobRegistry> ai_jobs = std::make_shared<ai::AiJobRegistry>();
  std::shared_ptr<ai::ReconCache> recon = std::make_shared<ai::ReconCache>();
  std::shared_ptr<ai::TakeoverRegistry> takeovers = std::make_shared<ai::TakeoverRegistry>();
  std::shared_ptr<db::DbConnRegistry> db_conns = std::make_shared<db::DbConnRegistry>();

  // The front door's: the routes, the command table they dispatch to and
  // the hub behind the WebSockets.
  std::optional<std::filesystem::path> web_root;  // never set in sync-only mode
  CommandMap commands;
  std::shared_ptr<Hub> hub;
  // Which browser pages may reach the routes (read once at start-up).
  BrowserBoundary boundary;
  // Large request bodies held at once, and large replies waiting on their
  // clients, across all connections.
  BodyBudget body_budget;
  ReplyBudget reply_budget;
  // Raised when the stop's grace is over: a command that ends after it,
  // cancelled or failed, is answered with the stop error (rpc.hpp).
  std::atomic<bool> calls_cut{false};
};

}  // namespace pelorix
