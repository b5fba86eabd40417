// Snippets: named pieces of command text kept for reuse. The server only
// stores and returns them; group_id and sort are read back but never set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "store/connection.hpp"

namespace pelorix::store {

struct SnippetRow {
  std::string id;
  std::optional<std::string> group_id;
  std::string name;
  std::string body;  // exactly as given, line breaks included
  std::int64_t sort = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

SnippetRow store_read_snippet_row(Statement& st);
// Keys are the column names (snake_case), all seven always present.
json snippet_row_to_json(const SnippetRow& row);

// Ordered by sort, then name (byte order).
std::vector<SnippetRow> store_list_snippets(Connection& conn);
// Inserts with no group and sort 0 and reads the row back (NotFound "片段 {id}").
SnippetRow store_create_snippet(Connection& conn, const std::string& name, const std::string& body);
// Replaces name and body together; an unknown id changes nothing, no error.
void store_update_snippet(Connection& conn, const std::string& id, const std::string& name, const std::string& body);
// An unknown id is no error.
void store_delete_snippet(Connection& conn, const std::string& id);

}  // namespace pelorix::store
