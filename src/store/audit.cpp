// Writes and reads of the `audit_log` table.
#include "store/audit.hpp"

#include "records/json_text.hpp"
#include "store/ids.hpp"
#include "store/row_columns.hpp"

namespace pelorix::store {

void store_insert_audit(Connection& conn, const AuditRecord& r) {
  const std::int64_t ts = store_now_ms();
  conn.execute(
      "INSERT INTO audit_log(ts, session_id, asset_id, source, kind, payload_json, exit_code, duration_ms)\n"
      "             VALUES(?,?,?,?,?,?,?,?)",
      ts, r.session_id, r.asset_id, r.source, r.kind, json_dump(r.payload), r.exit_code, r.duration_ms);
}

// The record is taken by value so it lives in the coroutine frame; the lambda refers to it while
// the pool call is awaited.
awaitable<void> store_record_audit(StorePool pool, AuditRecord record) {
  try {
    co_await pool.run([&](Connection& c) { store_insert_audit(c, record); });
  } catch (const std::exception&) {
  }
}

AuditRow store_read_audit_row(Statement& st) {
  return AuditRow{st.int64("id"),         st.int64("ts"),           st.opt_text("session_id"),
                  st.opt_text("asset_id"), st.text("source"),        st.text("kind"),
                  st.text("payload_json"), opt_int32_column(st, "exit_code"), st.opt_int64("duration_ms")};
}

std::vector<AuditRow> store_query_audit(Connection& conn, const AuditFilter& f, std::int64_t limit,
                                        std::int64_t offset) {
  // A null filter makes its "? IS NULL" test true and so drops out: with only kind set, the other
  // three conditions pass every row. Ordering by id after ts fixes the order of rows that share a
  // timestamp, which OFFSET paging relies on.
  auto st = conn.prepare(
      "SELECT * FROM audit_log WHERE (? IS NULL OR session_id = ?) AND (? IS NULL OR asset_id = ?)"
      " AND (? IS NULL OR source = ?) AND (? IS NULL OR kind = ?)"
      " ORDER BY ts DESC, id DESC LIMIT ? OFFSET ?");
  // Plain ? placeholders are numbered left to right, so each filter is bound twice in a row, in
  // the order of the WHERE clause, with limit and offset last.
  st.bind_all(f.session_id, f.session_id, f.asset_id, f.asset_id, f.source, f.source, f.kind, f.kind, limit, offset);
  std::vector<AuditRow> out;
  while (st.step()) out.push_back(store_read_audit_row(st));
  return out;
}

// Out-of-range values fall back to the default instead of being clamped: 1000 stays 1000, while
// 1001, 0 and an absent limit all give 200.
std::int64_t audit_page_limit(std::optional<std::int64_t> limit) {
  constexpr std::int64_t kDefault = 200, kMax = 1000;
  return limit && *limit >= 1 && *limit <= kMax ? *limit : kDefault;
}

AuditEntry audit_entry_from_row(AuditRow row) {
  json payload;
  try {
    payload = records::parse_json_text(row.payload_json);
  } catch (const std::exception&) {
    payload = nullptr;
  }
  // The row was passed by value, so its strings can be moved into the entry; payload_json has been
  // parsed by now and is not carried over.
  return AuditEntry{row.id,     row.ts,   std::move(row.session_id), std::move(row.asset_id), std::move(row.source),
                    std::move(row.kind), std::move(payload), row.exit_code, row.duration_ms};
}

json audit_entry_to_json(const AuditEntry& e) {
  return json{{"id", e.id},
              {"ts", e.ts},
              {"sessionId", json_or_null(e.session_id)},
              {"assetId", json_or_null(e.asset_id)},
              {"source", e.source},
              {"kind", e.kind},
              {"payload", e.payload},
              {"exitCode", json_or_null(e.exit_code)},
              {"durationMs", json_or_null(e.duration_ms)}};
}

}  // namespace pelorix::store
