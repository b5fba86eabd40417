/*
 * Runs the SQL for credentials on the connection it is given and opens no transaction itself.
 * Nonce and blob pass through untouched, so encryption has to happen before a write and decryption
 * after a read. Full rows are built by read_row, and the get and update paths report a missing id
 * through not_found.
 */
#include "vault/credential_store.hpp"

#include "base/error.hpp"
#include "store/ids.hpp"

namespace pelorix::vault {
namespace {

// Needs a statement already stepped onto a row, from a query that returns each column named here;
// SELECT * does.
CredentialRow read_row(store::Statement& st) {
  CredentialRow r;
  r.id = st.text("id");
  r.name = st.text("name");
  r.kind = st.text("kind");
  r.cipher = st.text("cipher");
  r.nonce = st.blob("nonce");
  r.blob = st.blob("blob");
  r.kek_hint = st.text("kek_hint");
  r.created_at = st.int64("created_at");
  r.updated_at = st.int64("updated_at");
  r.ref_local = st.int64("ref_local") != 0;
  return r;
}

[[noreturn]] void not_found(const std::string& id) { throw AppError(ErrorKind::NotFound, "凭据 " + id); }

}  // namespace

std::string store_upsert_credential(store::Connection& conn, const CredentialUpsert& in) {
  std::string id = in.id ? *in.id : store::store_new_id();
  // One clock reading fills both timestamps, so a new row starts with them equal; on a conflict
  // only updated_at takes it.
  const auto now = store::store_now_ms();
  // The cipher column is bound to the constant, not to caller input, so the constant has to change
  // together with the sealing format.
  conn.execute(
      "INSERT INTO credential(id, name, kind, cipher, nonce, blob, kek_hint, created_at, updated_at, ref_local) "
      "VALUES(?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, kind = excluded.kind, cipher = excluded.cipher, "
      "nonce = excluded.nonce, blob = excluded.blob, kek_hint = excluded.kek_hint, updated_at = excluded.updated_at, "
      "ref_local = excluded.ref_local",
      id, in.name, in.kind, kCredentialCipher, store::Blob{in.nonce}, store::Blob{in.blob}, in.kek_hint, now, now,
      in.ref_local);
  return id;
}

void store_update_credential(store::Connection& conn, const std::string& id, const CredentialUpsert& in) {
  int changed = conn.execute(
      "UPDATE credential SET name = ?, kind = ?, cipher = ?, nonce = ?, blob = ?, kek_hint = ?, updated_at = ?, "
      "ref_local = ? WHERE id = ?",
      in.name, in.kind, kCredentialCipher, store::Blob{in.nonce}, store::Blob{in.blob}, in.kek_hint,
      store::store_now_ms(), in.ref_local, id);
  // The count of changed rows doubles as the existence test, leaving no gap between a check and
  // the write.
  if (changed == 0) not_found(id);
}

std::vector<CredentialRow> store_list_credentials(store::Connection& conn) {
  auto st = conn.prepare("SELECT * FROM credential ORDER BY name");
  std::vector<CredentialRow> rows;
  while (st.step()) rows.push_back(read_row(st));
  return rows;
}

CredentialRow store_get_credential(store::Connection& conn, const std::string& id) {
  auto st = conn.prepare("SELECT * FROM credential WHERE id = ?");
  st.bind_all(id);
  if (!st.step()) not_found(id);
  return read_row(st);
}

std::int64_t store_count_credentials(store::Connection& conn) {
  auto st = conn.prepare("SELECT COUNT(*) FROM credential");
  // COUNT(*) without GROUP BY yields one row even for an empty table, so the result of the step
  // needs no test.
  st.step();
  return st.int64(0);
}

void store_delete_credential(store::Connection& conn, const std::string& id) {
  // An unknown id matches no row and raises no error here.
  conn.execute("DELETE FROM credential WHERE id = ?", id);
}

std::vector<CredentialBrief> store_credential_users(store::Connection& conn, const std::string& id) {
  auto st = conn.prepare("SELECT id, name, kind FROM asset WHERE cred_id = ? AND deleted_at IS NULL ORDER BY sort, name");
  st.bind_all(id);
  std::vector<CredentialBrief> out;
  while (st.step()) out.push_back({st.text("id"), st.text("name"), st.text("kind")});
  return out;
}

}  // namespace pelorix::vault
