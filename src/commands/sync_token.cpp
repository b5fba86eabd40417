// The sync token and origin commands the browser uses to show, rotate and
// label this instance's sync credential.
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "sync/token.hpp"

namespace pelorix::commands {

awaitable<json> sync_token(const CallRecord& call) { co_return json(co_await sync::sync_ensure_token(store_pool(call.state))); }

awaitable<json> sync_token_rotate(const CallRecord& call) {
  co_return json(co_await sync::sync_rotate_token(store_pool(call.state)));
}

awaitable<json> sync_origin(const CallRecord& call) { co_return json(co_await sync::sync_origin_id(store_pool(call.state))); }

std::vector<CommandFn> sync_token_commands() {
  using records::bind;
  return {
      bind<sync_origin>("sync_origin", "text"),
      bind<sync_token>("sync_token", "text or null"),
      bind<sync_token_rotate>("sync_token_rotate", "text or null"),
  };
}

}  // namespace pelorix::commands
