// Reads and writes of the `asset` table.
#include "store/assets.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/error.hpp"
#include "store/ids.hpp"
#include "store/json_field.hpp"
#include "store/row_columns.hpp"

namespace pelorix::store {
namespace {

constexpr std::string_view kBuiltinDeleteRefused = "「当前设备」是内置资产，不能删除";
constexpr std::size_t kSearchLimit = 100;

// Column positions are looked up once, on the first row. `fn` sees each row
// in the same AssetRow, whose strings keep their storage from row to row.
void each_row(Statement& st, const std::function<void(AssetRow&)>& fn) {
  std::optional<AssetColumns> cols;
  AssetRow row;
  while (st.step()) {
    if (!cols) cols.emplace(st);
    store_read_asset_row_into(st, *cols, row);
    fn(row);
  }
}

std::vector<AssetRow> read_all(Statement& st) {
  std::vector<AssetRow> out;
  each_row(st, [&](AssetRow& r) { out.push_back(r); });
  return out;
}

Statement list_statement(Connection& conn, bool include_deleted) {
  return conn.prepare(include_deleted ? "SELECT * FROM asset ORDER BY sort, name"
                                      : "SELECT * FROM asset WHERE deleted_at IS NULL ORDER BY sort, name");
}

// `q` is turned into the pattern in place and bound once (SQLite keeps its
// own copy of a bound text): a query as long as a request body is held
// twice at most, not seven times. LIKE folds ASCII letters itself and no
// others, as lower() does, so the columns are matched as they are stored:
// no per-row copies, and a NULL host or username simply does not match.
Statement search_statement(Connection& conn, std::string q) {
  q.insert(q.begin(), '%');
  q.push_back('%');
  auto st = conn.prepare(
      "SELECT * FROM asset WHERE deleted_at IS NULL AND (name LIKE ?1 OR host LIKE ?1 OR username LIKE ?1\n"
      "             OR note LIKE ?1 OR tags LIKE ?1) ORDER BY sort, name LIMIT " +
      std::to_string(kSearchLimit));
  st.bind_all(q);
  return st;
}

// The members of the AssetInfo reply in key order, from a row and its
// options parsed.
void write_asset(JsonWriter& w, const AssetRow& a, const json& options) {
  w.begin_object();
  w.key("authKind").value(a.auth_kind);
  w.key("builtin").value(a.builtin);
  w.key("createdAt").value(a.created_at);
  w.key("credId").value(a.cred_id);
  w.key("deletedAt").value(a.deleted_at);
  w.key("groupId").value(a.group_id);
  w.key("host").value(a.host);
  w.key("id").value(a.id);
  w.key("keyPath").value(a.key_path);
  w.key("kind").value(a.kind);
  w.key("name").value(a.name);
  w.key("note").value(a.note);
  w.key("options").value(options);
  w.key("port").value(a.port);
  w.key("sort").value(a.sort);
  w.key("tags").value(a.tags);
  w.key("updatedAt").value(a.updated_at);
  w.key("username").value(a.username);
  w.end_object();
}

// The rows as a JSON array of AssetInfo, written one row at a time. Once the
// first row shows what a row takes, room is made for `expected` such rows
// and a quarter more (and for the reply's envelope), so a list of thousands
// is written without a copy at each doubling. The room is bounded: a first
// row with a huge note must not reserve ten thousand of itself.
std::string write_info_list(Statement& st, std::size_t expected) {
  constexpr std::size_t kMaxRoom = 64 << 20;
  constexpr std::size_t kEnvelopeRoom = 32;  // {"data":…,"ok":true} around it
  JsonWriter w;
  w.begin_array();
  bool first = true;
  each_row(st, [&](const AssetRow& r) {
    write_asset(w, r, store_parse_json_field(r.options_json));
    if (!std::exchange(first, false)) return;
    const std::size_t row = w.size();
    w.reserve(std::min(kMaxRoom, row * expected + row * expected / 4) + kEnvelopeRoom);
  });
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
      builtin(st.column_index("builtin")),
      key_path_local(st.column_index("key_path_local")) {}

namespace {

void assign_text(std::optional<std::string>& to, const Statement& st, int col) {
  if (st.is_null(col)) {
    to.reset();
  } else if (to) {
    to->assign(st.text_view(col));
  } else {
    to.emplace(st.text_view(col));
  }
}

}  // namespace

void store_read_asset_row_into(Statement& st, const AssetColumns& c, AssetRow& r) {
  r.id.assign(st.text_view(c.id));
  assign_text(r.group_id, st, c.group_id);
  r.kind.assign(st.text_view(c.kind));
  r.name.assign(st.text_view(c.name));
  assign_text(r.host, st, c.host);
  r.port.reset();
  if (auto port = st.opt_int64(c.port)) r.port = checked_int32(*port, "port");
  assign_text(r.username, st, c.username);
  assign_text(r.auth_kind, st, c.auth_kind);
  assign_text(r.key_path, st, c.key_path);
  assign_text(r.cred_id, st, c.cred_id);
  r.options_json.assign(st.text_view(c.options_json));
  r.tags.assign(st.text_view(c.tags));
  r.note.assign(st.text_view(c.note));
  r.sort = st.int64(c.sort);
  r.created_at = st.int64(c.created_at);
  r.updated_at = st.int64(c.updated_at);
  r.deleted_at = st.opt_int64(c.deleted_at);
  r.builtin = st.int64(c.builtin) != 0;
  r.key_path_local = st.int64(c.key_path_local) != 0;
}

AssetRow store_read_asset_row(Statement& st, const AssetColumns& c) {
  AssetRow r;
  store_read_asset_row_into(st, c, r);
  return r;
}

std::vector<AssetRow> store_list_assets(Connection& conn, bool include_deleted) {
  auto st = list_statement(conn, include_deleted);
  return read_all(st);
}

std::string store_list_assets_text(Connection& conn) {
  // Only the room depends on the count: a row written between the two reads
  // costs a copy, nothing else.
  std::size_t rows = 0;
  {
    auto count = conn.prepare("SELECT count(*) FROM asset WHERE deleted_at IS NULL");
    if (count.step()) rows = static_cast<std::size_t>(count.int64(0));
  }
  auto st = list_statement(conn, false);
  return write_info_list(st, rows);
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

void asset_info_write(JsonWriter& w, const AssetRow& row) { write_asset(w, row, store_parse_json_field(row.options_json)); }

json asset_info_to_json(const AssetRow& row) {
  JsonWriter w;
  asset_info_write(w, row);
  return json::parse(w.take());
}

AssetRow store_create_asset(Connection& conn, const records::AssetCreateArgs& a, CallEntry entry) {
  const std::string options = a.options ? json_dump(*a.options) : std::string("{}");
  const std::string id = store_new_id();
  const std::int64_t now = store_now_ms();
  conn.execute(
      "INSERT INTO asset(id, group_id, kind, name, host, port, username, auth_kind,\n"
      "             key_path, cred_id, options_json, tags, note, sort, created_at, updated_at, key_path_local)\n"
      "             VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      id, a.group_id, a.kind, a.name, a.host, a.port, a.username, a.auth_kind, a.key_path, a.cred_id, options,
      a.tags.value_or(""), a.note.value_or(""), std::int64_t{0}, now, now, entry == CallEntry::Local);
  return store_get_asset(conn, id);
}

AssetRow store_update_asset(Connection& conn, const records::AssetUpdateArgs& a, CallEntry entry) {
  AssetRow r = store_get_asset(conn, a.id);
  r.group_id = merged(a.group_id, r.group_id);
  if (a.name) r.name = *a.name;
  r.host = merged(a.host, r.host);
  r.port = merged(a.port, r.port);
  r.username = merged(a.username, r.username);
  r.auth_kind = merged(a.auth_kind, r.auth_kind);
  r.key_path = merged(a.key_path, r.key_path);
  if (!a.key_path.absent()) r.key_path_local = entry == CallEntry::Local;
  r.cred_id = merged(a.cred_id, r.cred_id);
  if (a.options) r.options_json = json_dump(*a.options);
  if (a.tags) r.tags = *a.tags;
  if (a.note) r.note = *a.note;
  conn.execute(
      "UPDATE asset SET group_id=?, name=?, host=?, port=?, username=?, auth_kind=?,\n"
      "             key_path=?, cred_id=?, options_json=?, tags=?, note=?, sort=?, updated_at=?, key_path_local=?\n"
      "             WHERE id=?",
      r.group_id, r.name, r.host, r.port, r.username, r.auth_kind, r.key_path, r.cred_id, r.options_json, r.tags,
      r.note, r.sort, store_now_ms(), r.key_path_local, a.id);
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
  return write_info_list(st, kSearchLimit);
}

}  // namespace pelorix::store
