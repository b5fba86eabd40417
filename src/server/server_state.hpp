// ServerState: the one record every route handler reads. Built once at
// start-up and never changed after; what changes lives behind locks in its
// members.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/rpc_request.hpp"
#include "server/body_budget.hpp"
#include "server/browser_boundary.hpp"
#include "server/reply_budget.hpp"
#include "base/command.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "store/pool.hpp"
#include "vault/vault.hpp"

namespace pelorix {

class Hub;

inline constexpr std::size_t kBodyLimit = 256u * 1024u * 1024u;

struct ServerState {
  explicit ServerState(std::size_t reply_budget_bytes = kReplyBudgetBytes) : reply_budget(reply_budget_bytes) {}

  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> web_root;  // never set in sync-only mode
  std::shared_ptr<AppContext> app;
  std::shared_ptr<AppHandle> handle;  // app's own handle, seen from here
  CommandMap commands;
  std::shared_ptr<Hub> hub;
  bool sync_only = false;
  // Which browser pages may reach the routes (read once at start-up).
  BrowserBoundary boundary;
  // Large request bodies held at once, and large replies waiting on their
  // clients, across all connections.
  BodyBudget body_budget;
  ReplyBudget reply_budget;
  // Raised when the stop's grace is over: a command that ends after it,
  // cancelled or failed, is answered with the stop error (rpc.hpp).
  std::atomic<bool> calls_cut{false};

  // The store (the sync token is checked against it) and the vault (its
  // status goes into /healthz). Without a store every sync request is
  // refused; without a vault /healthz reports it as null.
  std::shared_ptr<store::StorePool> store;
  std::shared_ptr<vault::Vault> vault;
};

}  // namespace pelorix
