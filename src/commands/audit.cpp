// The audit log's reading command.
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "records/store_args.hpp"
#include "store/audit.hpp"

namespace pelorix::commands {

// The offset is used as given, a negative one included.
awaitable<json> audit_query(const CallRecord& call, records::AuditArgs args) {
  // The limit asked for goes through audit_page_limit, so the query may use another number; a
  // missing offset means 0.
  const std::int64_t limit = store::audit_page_limit(args.limit);
  const std::int64_t offset = args.offset.value_or(0);
  // Filled by position, so the order must follow AuditFilter's fields. The second is left unset:
  // this command offers no filter on it.
  store::AuditFilter filter{args.session_id, std::nullopt, args.source, args.kind};
  auto rows = co_await store_pool(call.state).run(
      [&](store::Connection& c) { return store::store_query_audit(c, filter, limit, offset); });
  // With no matching row the reply stays an empty array, not null.
  json out = json::array();
  for (auto& r : rows) out.push_back(store::audit_entry_to_json(store::audit_entry_from_row(std::move(r))));
  co_return out;
}

std::vector<CommandFn> audit_commands() {
  using records::bind;
  return {
      bind<audit_query, "args">("audit_query", "list of AuditEntry"),
  };
}

}  // namespace pelorix::commands
