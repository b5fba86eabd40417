// Reads and writes of the `known_host` table.
#include "store/known_hosts.hpp"

#include "store/ids.hpp"
#include "store/row_columns.hpp"

namespace pelorix::store {

// Keeps host-key fingerprints in rows that are unique by host, port and key type. Finding and
// listing select whole rows and share one reader that picks columns by name, so column order in
// the table does not matter. Each awaitable overload hands the matching Connection overload to the
// pool.
KnownHostInfo store_read_known_host_row(Statement& st) {
  return KnownHostInfo{st.text("id"),           st.text("host"),        int32_column(st, "port"),
                       st.text("key_type"),     st.text("fingerprint"), st.int64("added_at")};
}

json known_host_to_json(const KnownHostInfo& k) {
  return json{{"id", k.id},           {"host", k.host},           {"port", k.port},
              {"keyType", k.key_type}, {"fingerprint", k.fingerprint}, {"addedAt", k.added_at}};
}

// The UNIQUE constraint allows at most one match, so a single step is enough. A host stored only
// under another key type gives nullopt, just like an unknown host.
std::optional<KnownHostInfo> store_find_known_host(Connection& conn, const std::string& host, std::int32_t port,
                                                   const std::string& key_type) {
  auto st = conn.prepare("SELECT * FROM known_host WHERE host=? AND port=? AND key_type=?");
  st.bind_all(host, port, key_type);
  if (!st.step()) return std::nullopt;
  return store_read_known_host_row(st);
}

awaitable<std::optional<KnownHostInfo>> store_find_known_host(StorePool pool, std::string host, std::int32_t port,
                                                              std::string key_type) {
  // Capturing by reference works because the by-value parameters live in the coroutine frame until
  // the awaited run ends.
  co_return co_await pool.run([&](Connection& c) { return store_find_known_host(c, host, port, key_type); });
}

void store_upsert_known_host(Connection& conn, const std::string& host, std::int32_t port,
                             const std::string& key_type, const std::string& fingerprint) {
  // The new id counts only on insert: if row A holds F1, storing F2 for its triple keeps id A and
  // drops the new one.
  conn.execute(
      "INSERT INTO known_host(id, host, port, key_type, fingerprint, added_at) VALUES(?,?,?,?,?,?)\n"
      "             ON CONFLICT(host, port, key_type) DO UPDATE SET fingerprint = excluded.fingerprint,\n"
      "             added_at = excluded.added_at",
      store_new_id(), host, port, key_type, fingerprint, store_now_ms());
}

awaitable<void> store_upsert_known_host(StorePool pool, std::string host, std::int32_t port, std::string key_type,
                                        std::string fingerprint) {
  co_await pool.run([&](Connection& c) { store_upsert_known_host(c, host, port, key_type, fingerprint); });
}

std::vector<KnownHostInfo> store_list_known_hosts(Connection& conn) {
  // Rows differing only in key_type come in no fixed order.
  auto st = conn.prepare("SELECT * FROM known_host ORDER BY host, port");
  std::vector<KnownHostInfo> out;
  while (st.step()) out.push_back(store_read_known_host_row(st));
  return out;
}

// Other key types of the same host and port stay.
void store_remove_known_host(Connection& conn, const std::string& id) {
  conn.execute("DELETE FROM known_host WHERE id = ?", id);
}

}  // namespace pelorix::store
