// Known-host commands over the store's known_host table.
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "store/known_hosts.hpp"

namespace pelorix::commands {

using store::Connection;

awaitable<json> known_host_list(const CallRecord& call) {
  auto rows = co_await store_pool(call.state).run([](Connection& c) { return store::store_list_known_hosts(c); });
  // With no known hosts the reply is still an array, `[]`.
  json out = json::array();
  for (const auto& r : rows) out.push_back(store::known_host_to_json(r));
  co_return out;
}

awaitable<json> known_host_accept(const CallRecord& call, std::string host, std::int32_t port, std::string key_type,
                                  std::string fingerprint) {
  // The closure borrows all four arguments from the coroutine frame, so this await must complete
  // before the body returns. The upsert's result is not passed on: the caller gets null and has to
  // list again to see the row.
  co_await store_pool(call.state).run(
      [&](Connection& c) { store::store_upsert_known_host(c, host, port, key_type, fingerprint); });
  co_return nullptr;
}

awaitable<json> known_host_remove(const CallRecord& call, std::string id) {
  // Removal goes by the row's id, not by host and port.
  co_await store_pool(call.state).run([&](Connection& c) { store::store_remove_known_host(c, id); });
  co_return nullptr;
}

std::vector<CommandFn> known_host_commands() {
  using records::bind;
  // Keys pair with the body's parameters by position. `host`, `keyType` and `fingerprint` are all
  // strings, so swapping two of them would still compile and would store the values in the wrong
  // places.
  return {
      bind<known_host_list>("known_host_list", "list of KnownHostInfo"),
      bind<known_host_accept, "host", "port", "keyType", "fingerprint">("known_host_accept", "null"),
      bind<known_host_remove, "id">("known_host_remove", "null"),
  };
}

}  // namespace pelorix::commands
