// Reads and writes of the `asset_group` table.
#include "store/groups.hpp"

#include <set>

#include "base/error.hpp"
#include "store/ids.hpp"
#include "store/row_columns.hpp"
#include "store/transaction.hpp"

namespace pelorix::store {

// The walk goes up to the top level with a visited set, so a loop among
// other groups is refused too instead of being walked forever.
void check_new_parent(Connection& conn, const std::string& id, const std::string& parent) {
  // Tested apart because the walk compares only the ancestors of `parent` with `id`, never
  // `parent` itself.
  if (parent == id) throw AppError(ErrorKind::BadParam, "父级不能是自己");
  std::set<std::string> visited{parent};
  std::string cursor = parent;
  for (;;) {
    // Declared inside the loop so each pass hands the statement back to the cache before the next
    // one asks for the same SQL.
    auto st = conn.prepare("SELECT parent_id FROM asset_group WHERE id = ?");
    st.bind_all(cursor);
    // An id without a row ends the walk like a top-level group does: this function judges loops,
    // not whether the parent exists.
    if (!st.step()) return;
    auto up = st.opt_text(0);
    if (!up) return;
    // With C under B and B under A, moving A under C starts at C, goes up to B, then finds A, the
    // group being moved, and refuses. A repeated ancestor fails the insert into `visited` and is
    // refused with the same message.
    if (*up == id || !visited.insert(*up).second)
      throw AppError(ErrorKind::BadParam, "不允许把分组移动到自己的后代下");
    cursor = std::move(*up);
  }
}

GroupRow store_read_group_row(Statement& st) {
  return GroupRow{st.text("id"),           st.opt_text("parent_id"),  st.text("name"),
                  st.int64("sort"),        st.int64("created_at"),    st.int64("updated_at")};
}

// Keys keep the column names in snake_case; a top-level group still carries its `parent_id` key.
json group_row_to_json(const GroupRow& r) {
  return json{{"id", r.id},     {"parent_id", json_or_null(r.parent_id)}, {"name", r.name},
              {"sort", r.sort}, {"created_at", r.created_at},             {"updated_at", r.updated_at}};
}

GroupRow store_get_group(Connection& conn, const std::string& id) {
  auto st = conn.prepare("SELECT * FROM asset_group WHERE id = ?");
  st.bind_all(id);
  if (!st.step()) throw AppError(ErrorKind::NotFound, "分组 " + id);
  return store_read_group_row(st);
}

awaitable<GroupRow> store_get_group(StorePool pool, std::string id) {
  co_return co_await pool.run([&](Connection& c) { return store_get_group(c, id); });
}

std::vector<GroupRow> store_list_groups(Connection& conn) {
  auto st = conn.prepare("SELECT * FROM asset_group ORDER BY sort, name");
  std::vector<GroupRow> out;
  while (st.step()) out.push_back(store_read_group_row(st));
  return out;
}

// No loop check is needed: the id is new, so no existing group can already sit below it.
GroupRow store_create_group(Connection& conn, const std::optional<std::string>& parent_id, const std::string& name) {
  const std::string id = store_new_id();
  const std::int64_t now = store_now_ms();
  conn.execute("INSERT INTO asset_group(id, parent_id, name, sort, created_at, updated_at) VALUES(?,?,?,?,?,?)", id,
               parent_id, name, std::int64_t{0}, now, now);
  return store_get_group(conn, id);
}

GroupRow store_update_group(Connection& conn, const std::string& id, const std::optional<std::string>& name,
                            const records::Tristate<std::string>& parent) {
  // Opened before the first read, so the tree that the loop check walks cannot be changed by
  // another connection before the UPDATE.
  Transaction tx(conn, TxMode::Immediate);
  GroupRow g = store_get_group(conn, id);
  if (name) g.name = *name;
  // Three cases: an explicit null moves the group to the top level, a value moves it under that
  // parent, and an absent field keeps the present one.
  if (parent.is_null()) g.parent_id.reset();
  else if (parent.has_value()) g.parent_id = parent.value;
  if (g.parent_id) check_new_parent(conn, id, *g.parent_id);
  conn.execute("UPDATE asset_group SET name=?, parent_id=?, sort=?, updated_at=? WHERE id=?", g.name, g.parent_id,
               g.sort, store_now_ms(), id);
  // Read back before the commit, so the row returned is this call's own result and not a later
  // writer's.
  GroupRow out = store_get_group(conn, id);
  tx.commit();
  return out;
}

// An unknown id deletes nothing and is no error; the count of changed rows is dropped.
void store_delete_group(Connection& conn, const std::string& id) {
  conn.execute("DELETE FROM asset_group WHERE id = ?", id);
}

}  // namespace pelorix::store
