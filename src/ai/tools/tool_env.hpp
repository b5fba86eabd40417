// What a tool call of an agent job may reach: the live sessions and their
// tabs, the store, the database connections, the conversation's scope and
// the job itself (its id and cancellation).
#pragma once

#include <memory>

#include "ai/tools/job_registry.hpp"
#include "db/conn_registry.hpp"
#include "records/ai_records.hpp"
#include "session/registry.hpp"
#include "store/pool.hpp"

namespace pelorix::ai {

struct ToolEnv {
  std::shared_ptr<session::SessionRegistry> sessions;
  std::shared_ptr<store::StorePool> store;
  std::shared_ptr<db::DbConnRegistry> db_conns;
  records::AiScope scope;
  std::shared_ptr<AiJobContext> job;
};

}  // namespace pelorix::ai
