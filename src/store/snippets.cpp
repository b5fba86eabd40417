// Reads and writes of the `snippet` table.
#include "store/snippets.hpp"

#include "base/error.hpp"
#include "store/ids.hpp"
#include "store/row_columns.hpp"

namespace pelorix::store {

// Snippet rows read with SELECT * pass through one reader, shared by listing and creating, and a
// separate step turns them into JSON. The writes begin no transaction here, so an insert and its
// read-back form one unit only inside the caller's.
SnippetRow store_read_snippet_row(Statement& st) {
  // Columns are found by name, but the values must follow SnippetRow's field order.
  return SnippetRow{st.text("id"),   st.opt_text("group_id"), st.text("name"),      st.text("body"),
                    st.int64("sort"), st.int64("created_at"),  st.int64("updated_at")};
}

json snippet_row_to_json(const SnippetRow& r) {
  return json{{"id", r.id},     {"group_id", json_or_null(r.group_id)}, {"name", r.name},
              {"body", r.body}, {"sort", r.sort},
              {"created_at", r.created_at}, {"updated_at", r.updated_at}};
}

std::vector<SnippetRow> store_list_snippets(Connection& conn) {
  // Snippets created here all get sort 0, so among them name decides.
  auto st = conn.prepare("SELECT * FROM snippet ORDER BY sort, name");
  std::vector<SnippetRow> out;
  while (st.step()) out.push_back(store_read_snippet_row(st));
  return out;
}

SnippetRow store_create_snippet(Connection& conn, const std::string& name, const std::string& body) {
  const std::string id = store_new_id();
  // Read once, so a new row has equal created_at and updated_at.
  const std::int64_t now = store_now_ms();
  conn.execute("INSERT INTO snippet(id, group_id, name, body, sort, created_at, updated_at) VALUES(?,?,?,?,?,?,?)", id,
               nullptr, name, body, std::int64_t{0}, now, now);
  auto st = conn.prepare("SELECT * FROM snippet WHERE id = ?");
  st.bind_all(id);
  if (!st.step()) throw AppError(ErrorKind::NotFound, "片段 " + id);
  return store_read_snippet_row(st);
}

void store_update_snippet(Connection& conn, const std::string& id, const std::string& name, const std::string& body) {
  // updated_at moves even when the text is unchanged; created_at stays.
  conn.execute("UPDATE snippet SET name=?, body=?, updated_at=? WHERE id=?", name, body, store_now_ms(), id);
}

void store_delete_snippet(Connection& conn, const std::string& id) {
  conn.execute("DELETE FROM snippet WHERE id = ?", id);
}

}  // namespace pelorix::store
