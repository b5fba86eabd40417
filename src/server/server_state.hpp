// ServerState: the one record every route handler reads. Built once at
// start-up and never changed after; what changes lives behind locks in its
// members. Areas that sit above the server core (vault, sync, staging)
// reach the routes through the hooks below, set by start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/blob_request.hpp"
#include "server/body_budget.hpp"
#include "server/browser_boundary.hpp"
#include "base/command.hpp"
#include "base/json.hpp"
#include "server/rpc_request.hpp"
#include "base/runtime.hpp"

namespace pelorix {

class Hub;

inline constexpr std::size_t kBodyLimit = 256u * 1024u * 1024u;

struct ServerState {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> web_root;  // never set in sync-only mode
  std::shared_ptr<AppState> app;
  std::shared_ptr<AppHandle> handle;  // app's own handle (AppState::app), seen from here
  CommandMap commands;
  std::shared_ptr<Hub> hub;
  bool sync_only = false;
  // Which browser pages may reach the routes (read once at start-up).
  BrowserBoundary boundary;
  // Large request bodies held at once, across all connections.
  BodyBudget body_budget;

  // Reads request bodies: records::read_rpc_request, which sits above the
  // server core and so is handed in by start-up.
  RpcBodyReader read_rpc_body;
  // The vault's status record for /healthz.
  std::function<awaitable<json>()> vault_status;
  // Checks a presented sync token; throws the refusal's AppError.
  std::function<awaitable<void>(std::string presented)> check_sync_token;
  // The staging routes' query (records::read_blob_request) and the id of a
  // new staging item (store::store_new_id). Without them the staging
  // routes answer 404.
  BlobQueryReader read_blob_query;
  std::function<std::string()> new_blob_id;
};

}  // namespace pelorix
