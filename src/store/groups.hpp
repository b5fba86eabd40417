// Asset groups: a tree of named groups given by each row's parent_id. The
// schema cascades a delete to every descendant and ungroups their assets;
// moves are checked here so the tree never gains a cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/kinds.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "store/connection.hpp"
#include "store/pool.hpp"

namespace pelorix::store {

struct GroupRow {
  std::string id;
  std::optional<std::string> parent_id;  // none: top level
  std::string name;
  std::int64_t sort = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

GroupRow store_read_group_row(Statement& st);
// Keys are the column names (snake_case), all six always present.
json group_row_to_json(const GroupRow& row);

// NotFound "分组 {id}" when no row has the id.
GroupRow store_get_group(Connection& conn, const std::string& id);
awaitable<GroupRow> store_get_group(StorePool pool, std::string id);

// Every group, ordered by sort, then name (byte order).
std::vector<GroupRow> store_list_groups(Connection& conn);

// A new group with sort 0 under `parent_id` (none: top level). A parent that
// names no group, the empty text included, fails with Db on the foreign key.
GroupRow store_create_group(Connection& conn, const std::optional<std::string>& parent_id, const std::string& name);

// Refuses BadParam "父级不能是自己" when `parent` is `id`, and "不允许把分组移动到
// 自己的后代下" when `id` lies on the stored chain of ancestors above `parent`
// or that chain loops. Parents that name no row end the walk. Callers that
// write the parent afterwards hold an immediate transaction around both.
void check_new_parent(Connection& conn, const std::string& id, const std::string& parent);

// Renames and/or moves a group; `parent` absent keeps the stored parent,
// null moves to the top level, a value moves under that group. Refuses
// BadParam "父级不能是自己" and, when the new parent is a descendant or its
// chain of ancestors loops, "不允许把分组移动到自己的后代下". Runs in one
// immediate transaction so concurrent moves cannot build a cycle together.
// NotFound for an unknown id; Db when the new parent names no group.
GroupRow store_update_group(Connection& conn, const std::string& id, const std::optional<std::string>& name,
                            const records::Tristate<std::string>& parent);

// Deletes the group and, by the schema's cascade, its descendants. An
// unknown id is no error.
void store_delete_group(Connection& conn, const std::string& id);

}  // namespace pelorix::store
