// The accessors commands reach the application's state by (the state
// itself is server/app_state.hpp): each names what start-up never set as
// an Internal failure instead of a null dereference.
#pragma once

#include <memory>

#include "base/command.hpp"
#include "base/error.hpp"
#include "server/app_state.hpp"

namespace pelorix {

// The state a call carries.
inline AppState& app_state(const CallRecord& call) { return call.state; }

// The store pool of a running server; Internal when start-up never set it.
inline const store::StorePool& store_pool(const AppState& state) {
  if (!state.store) throw AppError(ErrorKind::Internal, "存储未就绪");
  return *state.store;
}

// The vault of a running server; Internal when start-up never set it.
inline vault::Vault& vault_of(const AppState& state) {
  if (!state.vault) throw AppError(ErrorKind::Internal, "凭据库未就绪");
  return *state.vault;
}

// The session registry of a running server; Internal when start-up never set it.
inline const std::shared_ptr<session::SessionRegistry>& sessions_of(const AppState& state) {
  if (!state.sessions) throw AppError(ErrorKind::Internal, "会话表未就绪");
  return state.sessions;
}

// The database console connections (db_ and redis_ commands).
inline db::DbConnRegistry& db_conns(const AppState& state) {
  if (!state.db_conns) throw AppError(ErrorKind::Internal, "数据库连接表未就绪");
  return *state.db_conns;
}

}  // namespace pelorix
