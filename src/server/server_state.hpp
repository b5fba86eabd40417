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

#include "server/command.hpp"
#include "server/json.hpp"
#include "server/runtime.hpp"

namespace pelorix {

class Hub;

// The body of /rpc and /sync/rpc as read from its text.
struct RpcRequest {
  std::string cmd;
  json args;  // null when absent
};
struct RpcBodyFault {
  bool malformed = false;   // true: 400, false: 422
  std::string description;  // the reader's description with its position
};
using RpcBodyReader = std::function<std::variant<RpcRequest, RpcBodyFault>(std::string_view body)>;

inline constexpr std::size_t kBodyLimit = 256u * 1024u * 1024u;

struct ServerState {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> web_root;  // never set in sync-only mode
  std::shared_ptr<AppState> app;
  std::shared_ptr<AppHandle> handle;  // app's own handle (AppState::app), seen from here
  CommandMap commands;
  std::shared_ptr<Hub> hub;
  bool sync_only = false;

  // Reads request bodies (the record reader sits above the server core).
  RpcBodyReader read_rpc_body;
  // The vault's status record for /healthz.
  std::function<awaitable<json>()> vault_status;
  // Checks a presented sync token; throws the refusal's AppError.
  std::function<awaitable<void>(std::string presented)> check_sync_token;
};

}  // namespace pelorix
