// Workspace layout commands: read the stored document, store a new one
// when the browser's revision is the current one, and tell subscribers.
#include "base/event_names.hpp"
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "records/session_args.hpp"
#include "session/layout.hpp"

namespace pelorix::commands {

awaitable<json> layout_get(const CallRecord& call) {
  co_return co_await store_pool(call.state).run(session::layout_read);
}

awaitable<json> layout_put(const CallRecord& call, records::LayoutPutArgs args) {
  json data = session::layout_parse_data(args.data);
  auto result = co_await store_pool(call.state).run_transaction(
      [&](store::Connection& c) { return session::layout_write(c, data, args.revision); });
  if (result.saved) {
    try {
      app_emit(call.app, kLayoutChangedEvent, json{{"revision", result.revision}});
    } catch (const AppError&) {
    }
  }
  co_return session::to_json(result);
}

std::vector<CommandFn> layout_commands() {
  using records::bind;
  return {
      bind<layout_get>("layout_get", "LayoutDoc"),
      bind<layout_put, "args">("layout_put", "LayoutPutResult"),
  };
}

}  // namespace pelorix::commands
