// The audit log: an append-only record of the actions that change remote
// systems or open access to them, by the user ("user") or the assistant
// ("ai"). Writers call store_record_audit after the action, which ignores
// a failure; audit_query pages through it newest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "store/connection.hpp"
#include "store/pool.hpp"

namespace pelorix::store {

// One entry to write; id and ts are given by the insert.
struct AuditRecord {
  std::string source;
  std::string kind;
  std::optional<std::string> session_id;
  std::optional<std::string> asset_id;
  json payload = json::object();
  std::optional<std::int32_t> exit_code{};
  std::optional<std::int64_t> duration_ms{};
};

struct AuditRow {
  std::int64_t id = 0;
  std::int64_t ts = 0;
  std::optional<std::string> session_id;
  std::optional<std::string> asset_id;
  std::string source;
  std::string kind;
  std::string payload_json;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int64_t> duration_ms;
};

// The reply record of one row: the payload parsed, null when it does not read.
struct AuditEntry {
  std::int64_t id = 0;
  std::int64_t ts = 0;
  std::optional<std::string> session_id;
  std::optional<std::string> asset_id;
  std::string source;
  std::string kind;
  json payload;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int64_t> duration_ms;
};

// A page's filters: each given value matches exactly (only ever bound).
struct AuditFilter {
  std::optional<std::string> session_id;
  std::optional<std::string> asset_id;
  std::optional<std::string> source;
  std::optional<std::string> kind;
};

// Inserts one row stamped with the current time; the payload is stored as
// compact JSON text. Db on failure.
void store_insert_audit(Connection& conn, const AuditRecord& record);
// The same for a writer that has already acted: a failure is swallowed, so a
// lost row never reports the action as failed.
awaitable<void> store_record_audit(StorePool pool, AuditRecord record);

AuditRow store_read_audit_row(Statement& st);

// Rows matching `filter`, ordered by ts then id, both descending.
std::vector<AuditRow> store_query_audit(Connection& conn, const AuditFilter& filter, std::int64_t limit,
                                        std::int64_t offset);

// The page size of a query: `limit` when within 1..1000, else 200.
std::int64_t audit_page_limit(std::optional<std::int64_t> limit);

// Never fails: a stored payload that is not one JSON value gives null,
// without a log line.
AuditEntry audit_entry_from_row(AuditRow row);
// All nine members, none written as null.
json audit_entry_to_json(const AuditEntry& entry);

}  // namespace pelorix::store
