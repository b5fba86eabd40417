// Asset sync commands: the digest, export and import that peers call
// through /sync/rpc (and the browser through /rpc), and the peer link with
// the outbound commands, which this server refuses.
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "records/sync_records.hpp"
#include "records/record.hpp"
#include "base/heap_return.hpp"
#include "sync/digest.hpp"
#include "sync/export.hpp"
#include "sync/import.hpp"
#include "sync/link.hpp"

namespace pelorix::commands {

using store::Connection;

awaitable<json> sync_digest(const CallRecord& call) {
  auto digest = co_await store_pool(call.state).run([](Connection& c) { return sync::build_sync_digest(c); });
  co_return records::to_value(digest);
}

awaitable<json> sync_export(const CallRecord& call, records::SyncExportArgs args) {
  const vault::Vault& vault = vault_of(call.state);
  const auto& data_dir = call.app.data_dir;
  auto bundle = co_await store_pool(call.state).run([&](Connection& c) {
    return sync::build_sync_bundle(c, vault, data_dir, args);
  });
  co_return records::to_value(bundle);
}

awaitable<json> sync_import(const CallRecord& call, records::SyncImportArgs args) {
  const vault::Vault& vault = vault_of(call.state);
  std::optional<std::filesystem::path> check_files_in;
  if (!app_state(call).sync_only) check_files_in = call.app.data_dir;
  auto report = co_await store_pool(call.state).run([&](Connection& c) {
    return sync::apply_sync_bundle(c, vault, args.bundle, args.force, check_files_in);
  });
  // The bundle goes before the reply is made, and its memory back to the system.
  const std::size_t held = sync::sync_bundle_bytes(args.bundle);
  { records::SyncBundle gone = std::move(args.bundle); }
  return_freed_memory(held);
  co_return records::to_value(report);
}

awaitable<json> sync_link_get(const CallRecord& call) {
  auto link = co_await store_pool(call.state).run([](Connection& c) { return sync::load_sync_link(c); });
  co_return records::to_value(link);
}

awaitable<json> sync_link_set(const CallRecord& call, records::SyncLinkArgs args) {
  auto link = co_await store_pool(call.state).run([&](Connection& c) { return sync::store_sync_link(c, args); });
  co_return records::to_value(link);
}

awaitable<json> sync_remote_digest(const CallRecord&) { throw sync::sync_outbound_refused(); }

// The arguments are decoded (by the table) before the refusal, so a bad
// call still reports its argument error first.
awaitable<json> sync_push(const CallRecord&, records::SyncTransferArgs) { throw sync::sync_outbound_refused(); }
awaitable<json> sync_pull(const CallRecord&, records::SyncTransferArgs) { throw sync::sync_outbound_refused(); }

std::vector<CommandFn> sync_commands() {
  using records::bind;
  return {
      bind<sync_digest>("sync_digest", "SyncDigest"),
      bind<sync_export, "args">("sync_export", "SyncBundle"),
      bind<sync_import, "args">("sync_import", "ImportReport"),
      bind<sync_link_get>("sync_link_get", "SyncLink"),
      bind<sync_link_set, "args">("sync_link_set", "SyncLink"),
      bind<sync_remote_digest>("sync_remote_digest", "SyncDigest"),
      bind<sync_push, "args">("sync_push", "ImportReport"),
      bind<sync_pull, "args">("sync_pull", "ImportReport"),
  };
}

}  // namespace pelorix::commands
