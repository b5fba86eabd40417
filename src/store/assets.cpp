// Reads and writes of the `asset` table.
#include "store/assets.hpp"

#include <functional>

#include "base/ascii.hpp"
#include "server/error.hpp"
#include "store/ids.hpp"
#include "store/json_field.hpp"
#include "store/row_columns.hpp"

namespace pelorix::store {
namespace {

constexpr std::string_view kBuiltinDeleteRefused = "「当前设备」是内置资产，不能删除";
constexpr std::size_t kSearchLimit = 100;

// Column positions are looked up once, on the first row.
void each_row(Statement& st, const std::function<void(AssetRow)>& fn) {
  std::optional<AssetColumns> cols;
  while (st.step()) {
    if (!cols) cols.emplace(st);
    fn(store_read_asset_row(st, *cols));
  }
}

std::vector<AssetRow> read_all(Statement& st) {
  std::vector<AssetRow> out;
  each_row(st, [&](AssetRow r) { out.push_back(std::move(r)); });
  return out;
}

Statement list_statement(Connection& conn, bool include_deleted) {
  return conn.prepare(include_deleted ? "SELECT * FROM asset ORDER BY sort, name"
                                      : "SELECT * FROM asset WHERE deleted_at IS NULL ORDER BY sort, name");
}

// `q` is turned into the pattern in place and bound once (SQLite keeps its
// own copy of a bound text): a query as long as a request body is held
// twice at most, not seven times.
Statement search_statement(Connection& conn, std::string q) {
  ascii_lower_in_place(q);
  q.insert(q.begin(), '%');
  q.push_back('%');
  auto st = conn.prepare(
      "SELECT * FROM asset\n"
      "             WHERE deleted_at IS NULL AND (\n"
      "               lower(name) LIKE ?1 OR lower(coalesce(host,'')) LIKE ?1\n"
      "               OR lower(coalesce(username,'')) LIKE ?1 OR lower(note) LIKE ?1\n"
      "               OR lower(tags) LIKE ?1)\n"
      "             ORDER BY sort, name LIMIT " +
      std::to_string(kSearchLimit));
  st.bind_all(q);
  return st;
}

// The rows as a JSON array of AssetInfo, written one row at a time.
std::string write_info_list(Statement& st) {
  JsonWriter w;
  w.begin_array();
  each_row(st, [&](AssetRow r) { asset_info_write(w, asset_row_to_info(std::move(r))); });
  w.end_array();
  return w.take();
}

// Absent keeps the stored value, null clears it, a value replaces it.
template <class T>
std::optional<T> merged(const records::Tristate<T>& arg, const std::optional<T>& stored) {
  if (arg.absent()) return stored;
  if (arg.is_null()) return std::nullopt;
  return arg.value;
}

}  // namespace

AssetRow store_read_asset_row(Statement& st) { return store_read_asset_row(st, AssetColumns(st)); }

AssetColumns::AssetColumns(Statement& st)
    : id(st.column_index("id")),
      group_id(st.column_index("group_id")),
      kind(st.column_index("kind")),
      name(st.column_index("name")),
      host(st.column_index("host")),
      port(st.column_index("port")),
      username(st.column_index("username")),
      auth_kind(st.column_index("auth_kind")),
      key_path(st.column_index("key_path")),
      cred_id(st.column_index("cred_id")),
      options_json(st.column_index("options_json")),
      tags(st.column_index("tags")),
      note(st.column_index("note")),
      sort(st.column_index("sort")),
      created_at(st.column_index("created_at")),
      updated_at(st.column_index("updated_at")),
      deleted_at(st.column_index("deleted_at")),
      builtin(st.column_index("builtin")) {}

AssetRow store_read_asset_row(Statement& st, const AssetColumns& c) {
  AssetRow r;
  r.id = st.text(c.id);
  r.group_id = st.opt_text(c.group_id);
  r.kind = st.text(c.kind);
  r.name = st.text(c.name);
  r.host = st.opt_text(c.host);
  if (auto port = st.opt_int64(c.port)) r.port = checked_int32(*port, "port");
  r.username = st.opt_text(c.username);
  r.auth_kind = st.opt_text(c.auth_kind);
  r.key_path = st.opt_text(c.key_path);
  r.cred_id = st.opt_text(c.cred_id);
  r.options_json = st.text(c.options_json);
  r.tags = st.text(c.tags);
  r.note = st.text(c.note);
  r.sort = st.int64(c.sort);
  r.created_at = st.int64(c.created_at);
  r.updated_at = st.int64(c.updated_at);
  r.deleted_at = st.opt_int64(c.deleted_at);
  r.builtin = st.int64(c.builtin) != 0;
  return r;
}

std::vector<AssetRow> store_list_assets(Connection& conn, bool include_deleted) {
  auto st = list_statement(conn, include_deleted);
  return read_all(st);
}

std::string store_list_assets_text(Connection& conn) {
  auto st = list_statement(conn, false);
  return write_info_list(st);
}

awaitable<std::vector<AssetRow>> store_list_assets(StorePool pool, bool include_deleted) {
  co_return co_await pool.run([&](Connection& c) { return store_list_assets(c, include_deleted); });
}

AssetRow store_get_asset(Connection& conn, const std::string& id) {
  auto st = conn.prepare("SELECT * FROM asset WHERE id = ?");
  st.bind_all(id);
  if (!st.step()) throw AppError(ErrorKind::NotFound, "资产 " + id);
  return store_read_asset_row(st);
}

awaitable<AssetRow> store_get_asset(StorePool pool, std::string id) {
  co_return co_await pool.run([&](Connection& c) { return store_get_asset(c, id); });
}

AssetOptions asset_parse_options(std::string_view options_json) {
  AssetOptions out;
  // Anyone with the sync token can store any text here: the depth-limited
  // reader, never the unbounded one.
  json v = store_parse_json_field(options_json);
  if (!v.is_object()) return out;
  for (auto& [key, value] : v.items()) out.insert_or_assign(key, value);
  return out;
}

AssetInfo asset_row_to_info(AssetRow row) {
  AssetInfo i;
  i.id = std::move(row.id);
  i.group_id = std::move(row.group_id);
  i.kind = std::move(row.kind);
  i.name = std::move(row.name);
  i.host = std::move(row.host);
  i.port = row.port;
  i.username = std::move(row.username);
  i.auth_kind = std::move(row.auth_kind);
  i.key_path = std::move(row.key_path);
  i.cred_id = std::move(row.cred_id);
  i.options = store_parse_json_field(row.options_json);
  i.tags = std::move(row.tags);
  i.note = std::move(row.note);
  i.sort = row.sort;
  i.created_at = row.created_at;
  i.updated_at = row.updated_at;
  i.deleted_at = row.deleted_at;
  i.builtin = row.builtin;
  return i;
}

void asset_info_write(JsonWriter& w, const AssetInfo& i) {
  // Keys in sorted order, as a tree's object would give them.
  w.begin_object();
  w.key("authKind").value(i.auth_kind);
  w.key("builtin").value(i.builtin);
  w.key("createdAt").value(i.created_at);
  w.key("credId").value(i.cred_id);
  w.key("deletedAt").value(i.deleted_at);
  w.key("groupId").value(i.group_id);
  w.key("host").value(i.host);
  w.key("id").value(i.id);
  w.key("keyPath").value(i.key_path);
  w.key("kind").value(i.kind);
  w.key("name").value(i.name);
  w.key("note").value(i.note);
  w.key("options").value(i.options);
  w.key("port").value(i.port);
  w.key("sort").value(i.sort);
  w.key("tags").value(i.tags);
  w.key("updatedAt").value(i.updated_at);
  w.key("username").value(i.username);
  w.end_object();
}

json asset_info_to_json(const AssetInfo& info) {
  JsonWriter w;
  asset_info_write(w, info);
  return json::parse(w.take());
}

AssetRow store_create_asset(Connection& conn, const records::AssetCreateArgs& a) {
  const std::string options = a.options ? json_dump(*a.options) : std::string("{}");
  const std::string id = store_new_id();
  const std::int64_t now = store_now_ms();
  conn.execute(
      "INSERT INTO asset(id, group_id, kind, name, host, port, username, auth_kind,\n"
      "             key_path, cred_id, options_json, tags, note, sort, created_at, updated_at)\n"
      "             VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      id, a.group_id, a.kind, a.name, a.host, a.port, a.username, a.auth_kind, a.key_path, a.cred_id, options,
      a.tags.value_or(""), a.note.value_or(""), std::int64_t{0}, now, now);
  return store_get_asset(conn, id);
}

AssetRow store_update_asset(Connection& conn, const records::AssetUpdateArgs& a) {
  AssetRow r = store_get_asset(conn, a.id);
  r.group_id = merged(a.group_id, r.group_id);
  if (a.name) r.name = *a.name;
  r.host = merged(a.host, r.host);
  r.port = merged(a.port, r.port);
  r.username = merged(a.username, r.username);
  r.auth_kind = merged(a.auth_kind, r.auth_kind);
  r.key_path = merged(a.key_path, r.key_path);
  r.cred_id = merged(a.cred_id, r.cred_id);
  if (a.options) r.options_json = json_dump(*a.options);
  if (a.tags) r.tags = *a.tags;
  if (a.note) r.note = *a.note;
  conn.execute(
      "UPDATE asset SET group_id=?, name=?, host=?, port=?, username=?, auth_kind=?,\n"
      "             key_path=?, cred_id=?, options_json=?, tags=?, note=?, sort=?, updated_at=? WHERE id=?",
      r.group_id, r.name, r.host, r.port, r.username, r.auth_kind, r.key_path, r.cred_id, r.options_json, r.tags,
      r.note, r.sort, store_now_ms(), a.id);
  return store_get_asset(conn, a.id);
}

void store_delete_asset(Connection& conn, const std::string& id) {
  if (store_get_asset(conn, id).builtin) throw AppError(ErrorKind::BadParam, std::string(kBuiltinDeleteRefused));
  conn.execute("UPDATE asset SET deleted_at = ? WHERE id = ?", store_now_ms(), id);
}

std::vector<AssetRow> store_search_assets(Connection& conn, std::string_view q) {
  auto st = search_statement(conn, std::string(q));
  return read_all(st);
}

std::string store_search_assets_text(Connection& conn, std::string q) {
  auto st = search_statement(conn, std::move(q));
  return write_info_list(st);
}

}  // namespace pelorix::store
