// AppState: the application's state that every command reaches through its
// CallRecord, where the areas below see it only as an AppContext. Built once
// at start-up; members are added as areas arrive.
#pragma once

#include <cassert>
#include <memory>

#include "ai/agent/agent_context.hpp"
#include "ai/agent/takeover_registry.hpp"
#include "ai/provider/ai_state.hpp"
#include "ai/tools/job_registry.hpp"
#include "db/conn_registry.hpp"
#include "base/command.hpp"
#include "base/error.hpp"
#include "server/platform.hpp"
#include "session/registry.hpp"
#include "store/pool.hpp"
#include "vault/vault.hpp"

namespace pelorix {

namespace session {
struct SessionServices;
}

// Held by a shared_ptr (start-up's); long-lived work keeps a weak_ptr.
struct AppState : AppContext, std::enable_shared_from_this<AppState> {
  AppHandle app;
  HostPlatform platform;
  bool sync_only = false;  // the relay mode (--sync-only)
  std::shared_ptr<store::StorePool> store;  // opened at start-up
  std::shared_ptr<vault::Vault> vault;  // set at start-up by vault::vault_start
  std::shared_ptr<session::SessionRegistry> sessions = std::make_shared<session::SessionRegistry>();
  // Built once the registry, store and vault are set (commands::session_services_start).
  std::shared_ptr<const session::SessionServices> session_services;
  std::shared_ptr<ai::AiState> ai;  // set at start-up by ai::ai_settings_start
  std::shared_ptr<ai::AiJobRegistry> ai_jobs = std::make_shared<ai::AiJobRegistry>();
  std::shared_ptr<ai::ReconCache> recon = std::make_shared<ai::ReconCache>();
  std::shared_ptr<ai::TakeoverRegistry> takeovers = std::make_shared<ai::TakeoverRegistry>();
  std::shared_ptr<db::DbConnRegistry> db_conns = std::make_shared<db::DbConnRegistry>();
};

// The state a call carries. AppState is the program's only AppContext.
inline AppState& app_state(AppContext& context) {
  assert(dynamic_cast<AppState*>(&context) != nullptr);
  return static_cast<AppState&>(context);
}
inline const AppState& app_state(const AppContext& context) {
  assert(dynamic_cast<const AppState*>(&context) != nullptr);
  return static_cast<const AppState&>(context);
}
inline AppState& app_state(const CallRecord& call) { return app_state(call.state); }

// The store pool of a running server; Internal when start-up never set it.
inline const store::StorePool& store_pool(const AppContext& context) {
  const AppState& state = app_state(context);
  if (!state.store) throw AppError(ErrorKind::Internal, "存储未就绪");
  return *state.store;
}

// The vault of a running server; Internal when start-up never set it.
inline vault::Vault& vault_of(const AppContext& context) {
  const AppState& state = app_state(context);
  if (!state.vault) throw AppError(ErrorKind::Internal, "凭据库未就绪");
  return *state.vault;
}

// The session registry of a running server; Internal when start-up never set it.
inline const std::shared_ptr<session::SessionRegistry>& sessions_of(const AppContext& context) {
  const AppState& state = app_state(context);
  if (!state.sessions) throw AppError(ErrorKind::Internal, "会话表未就绪");
  return state.sessions;
}

// The database console connections (db_ and redis_ commands).
inline db::DbConnRegistry& db_conns(const AppContext& context) {
  const AppState& state = app_state(context);
  if (!state.db_conns) throw AppError(ErrorKind::Internal, "数据库连接表未就绪");
  return *state.db_conns;
}

}  // namespace pelorix
