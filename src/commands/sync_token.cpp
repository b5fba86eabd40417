// The sync token and origin commands the browser uses to show, rotate and
// label this instance's sync credential.
#include "commands/app_state.hpp"
#include "commands/bodies.hpp"
#include "sync/token.hpp"

namespace pelorix::commands {

awaitable<json> sync_token(const CallRecord& call) { co_return json(co_await sync::sync_ensure_token(store_pool(call.state))); }

awaitable<json> sync_token_rotate(const CallRecord& call) {
  co_return json(co_await sync::sync_rotate_token(store_pool(call.state)));
}

awaitable<json> sync_origin(const CallRecord& call) { co_return json(co_await sync::sync_origin_id(store_pool(call.state))); }

}  // namespace pelorix::commands
