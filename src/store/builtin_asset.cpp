// Ensuring the built-in local asset row.
#include "store/builtin_asset.hpp"

#include <optional>

#include "base/error.hpp"
#include "store/ids.hpp"
#include "store/transaction.hpp"

namespace pelorix::store {
namespace {

// The row's stored name and whether its `deleted_at` is set; the time of deletion itself is not
// kept.
struct BuiltinState {
  std::string name;
  bool deleted;
};

// No filter on `deleted_at`: a soft-deleted row comes back with `deleted` true, and nullopt means
// there is no row at all. The caller needs the two apart, since one calls for an UPDATE and the
// other for an INSERT.
std::optional<BuiltinState> read_builtin(Connection& conn) {
  auto st = conn.prepare("SELECT name, deleted_at FROM asset WHERE id = ?");
  st.bind_all(kBuiltinAssetId);
  if (!st.step()) return std::nullopt;
  return BuiltinState{st.text(0), !st.is_null(1)};
}

}  // namespace

std::string ensure_builtin_asset(Connection& conn) {
  // Immediate: read and write as one step, so two callers cannot both
  // insert. Inside a caller's transaction, that one serves.
  std::optional<Transaction> tx;
  if (!conn.in_transaction()) tx.emplace(conn, TxMode::Immediate);
  auto state = read_builtin(conn);
  if (!state) {
    auto now = store_now_ms();
    conn.execute(
        "INSERT INTO asset(id, group_id, kind, name, host, port, username, auth_kind,\n"
        "             key_path, cred_id, options_json, tags, note, sort, created_at, updated_at, builtin)\n"
        "             VALUES(?,NULL,'local',?,NULL,NULL,NULL,NULL,NULL,NULL,'{}','','',-1,?,?,1)",
        kBuiltinAssetId, kBuiltinAssetName, now, now);
  } else if (state->deleted) {
    conn.execute("UPDATE asset SET deleted_at = NULL, updated_at = ? WHERE id = ?", store_now_ms(), kBuiltinAssetId);
  } else {
    // Nothing has been written on this path, so there is nothing to commit.
    return state->name;
  }
  // Read again so that the name returned is the stored one: a revived row keeps the name it had
  // before deletion.
  state = read_builtin(conn);
  if (!state) throw AppError(ErrorKind::Db, "built-in asset missing after insert");
  if (tx) tx->commit();
  return state->name;
}

}  // namespace pelorix::store
