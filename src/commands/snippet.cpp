// Snippet commands over the store's snippet table.
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "store/snippets.hpp"

namespace pelorix::commands {

using store::Connection;

// Each command runs one store call on the state's pool and shapes the reply as JSON: rows for
// listing and creating, null for updating and deleting. An empty table lists as [] because the
// array is made before the loop.
awaitable<json> snippet_list(const CallRecord& call) {
  auto rows = co_await store_pool(call.state).run([](Connection& c) { return store::store_list_snippets(c); });
  json out = json::array();
  for (const auto& r : rows) out.push_back(store::snippet_row_to_json(r));
  co_return out;
}

awaitable<json> snippet_create(const CallRecord& call, std::string name, std::string body) {
  // Capturing by reference works because the parameters live in the coroutine's frame, which stays
  // alive while it waits here.
  auto row = co_await store_pool(call.state).run(
      [&](Connection& c) { return store::store_create_snippet(c, name, body); });
  co_return store::snippet_row_to_json(row);
}

awaitable<json> snippet_update(const CallRecord& call, std::string id, std::string name, std::string body) {
  co_await store_pool(call.state).run([&](Connection& c) { store::store_update_snippet(c, id, name, body); });
  co_return nullptr;
}

awaitable<json> snippet_delete(const CallRecord& call, std::string id) {
  co_await store_pool(call.state).run([&](Connection& c) { store::store_delete_snippet(c, id); });
  co_return nullptr;
}

std::vector<CommandFn> snippet_commands() {
  using records::bind;
  // The names bind to the parameters by position. Since these are all strings, swapping two would
  // still compile.
  return {
      bind<snippet_list>("snippet_list", "list of SnippetRow"),
      bind<snippet_create, "name", "body">("snippet_create", "SnippetRow"),
      bind<snippet_update, "id", "name", "body">("snippet_update", "null"),
      bind<snippet_delete, "id">("snippet_delete", "null"),
  };
}

}  // namespace pelorix::commands
