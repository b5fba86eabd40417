// Asset group commands over the store's group repository.
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "store/groups.hpp"

namespace pelorix::commands {

using store::Connection;

awaitable<json> group_list(const CallRecord& call) {
  // The query runs inside the pool's `run`, and the rows are turned into JSON only after it has
  // finished with the connection.
  auto rows = co_await store_pool(call.state).run([](Connection& c) { return store::store_list_groups(c); });
  // Starting from an explicit array makes an empty table reply `[]`; a default-built json would
  // reply null.
  json out = json::array();
  for (const auto& r : rows) out.push_back(store::group_row_to_json(r));
  co_return out;
}

awaitable<json> group_create(const CallRecord& call, std::optional<std::string> parent_id, std::string name) {
  // Capturing by reference is sound because the parameters live in this coroutine's frame, which
  // stays suspended until `run` finishes.
  auto row = co_await store_pool(call.state).run(
      [&](Connection& c) { return store::store_create_group(c, parent_id, name); });
  co_return store::group_row_to_json(row);
}

// `parentId` "" moves the group to the top level; null or absent keeps its
// parent (decoding cannot tell those two apart).
awaitable<json> group_update(const CallRecord& call, std::string id, std::optional<std::string> name,
                             records::NullableText parent_id) {
  records::Tristate<std::string> parent;
  // The empty text must be tested first: "" also satisfies the next branch and would be passed on
  // as a parent id. So "" gives Null, "g1" gives Value "g1", and an absent text leaves `parent` as
  // default-built.
  if (parent_id.text && parent_id.text->empty()) parent.state = records::Tristate<std::string>::State::Null;
  else if (parent_id.text) parent = {records::Tristate<std::string>::State::Value, *parent_id.text};
  auto row = co_await store_pool(call.state).run(
      [&](Connection& c) { return store::store_update_group(c, id, name, parent); });
  co_return store::group_row_to_json(row);
}

awaitable<json> group_delete(const CallRecord& call, std::string id) {
  // An exception from the store leaves through this await, so null is replied only after the
  // delete has returned.
  co_await store_pool(call.state).run([&](Connection& c) { store::store_delete_group(c, id); });
  co_return nullptr;
}

std::vector<CommandFn> group_commands() {
  using records::bind;
  return {
      bind<group_list>("group_list", "list of GroupRow"),
      bind<group_create, "parentId", "name">("group_create", "GroupRow"),
      bind<group_update, "id", "name", "parentId">("group_update", "GroupRow"),
      bind<group_delete, "id">("group_delete", "null"),
  };
}

}  // namespace pelorix::commands
