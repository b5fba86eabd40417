// The table of all commands: the families' bindings (families.hpp) in the
// fixed order clients see, and the two lookup maps built from it.
#include "commands/table.hpp"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "commands/families.hpp"

namespace pelorix::commands {
namespace {

// Every command by name, in table order. The families interleave here (the
// session commands run into the terminal ones, the sync token's into the
// sync ones), so the order is kept as one list rather than by family.
constexpr std::string_view kOrder[] = {
    // Application
    "app_platform",
    // Sessions, terminals and the workspace layout
    "layout_get",
    "layout_put",
    "session_connect",
    "session_connect_local",
    "session_disconnect",
    "session_list",
    "session_probe",
    "session_open_line_tab",
    "session_line_exec",
    "session_cwd",
    "session_reconnect",
    "terminal_attach",
    "terminal_attach_tab",
    "terminal_list",
    "terminal_claim",
    "terminal_release",
    "terminal_write",
    "terminal_resize",
    "terminal_detach",
    "terminal_close_tab",
    "terminal_screen_text",
    "terminal_snapshot",
    "terminal_tail",
    "terminal_set_visible",
    "terminal_dump",
    "terminal_switch_encoding",
    "terminal_record_start",
    "terminal_record_stop",
    "terminal_export_log",
    // Remote files, mounts and containers
    "fs_list",
    "fs_read",
    "fs_write",
    "fs_mkdir",
    "fs_rename",
    "fs_delete",
    "fs_chmod",
    "fs_checksum",
    "fs_upload",
    "fs_download",
    "fs_pack_download",
    "fs_extract",
    "mount_capability",
    "mount_list",
    "mount_create",
    "mount_remove",
    "docker_overview",
    "docker_ps",
    "docker_logs_attach",
    "docker_exec_attach",
    "docker_action",
    "docker_images",
    "docker_image_pull",
    "docker_image_remove",
    "docker_inspect",
    "docker_stats",
    "docker_container_list_dir",
    // Database consoles
    "db_connect",
    "db_disconnect",
    "db_schemas",
    "db_tables",
    "db_columns",
    "db_query",
    "redis_scan",
    "redis_inspect",
    "redis_command",
    "redis_set_ttl",
    // Port forwarding
    "forward_env",
    "forward_create",
    "forward_create_socks",
    "forward_list",
    "forward_remove",
    // AI provider, conversations, jobs and takeover
    "ai_chat",
    "ai_cancel",
    "ai_confirm",
    "ai_models",
    "ai_test_provider",
    "ai_set_provider",
    "ai_get_provider",
    "ai_get_permission",
    "ai_set_permission",
    "ai_presets",
    "ai_model_profiles",
    "ai_model_save",
    "ai_model_delete",
    "ai_model_activate",
    "ai_model_refresh",
    "ai_model_preset",
    "ai_takeover_enter",
    "ai_takeover_run",
    "ai_takeover_exit",
    "ai_conversation_create",
    "ai_conversation_list",
    "ai_conversation_delete",
    "ai_messages",
    // Vault, credentials, assets, groups, snippets, audit and known hosts
    "vault_status",
    "vault_init_master",
    "vault_init_dpapi",
    "vault_unlock",
    "vault_lock",
    "vault_change_password",
    "vault_set_credential",
    "credential_update",
    "vault_reveal_credential",
    "vault_list_credentials",
    "vault_delete_credential",
    "asset_list",
    "asset_get",
    "asset_create",
    "asset_update",
    "asset_delete",
    "asset_search",
    "asset_save_key_file",
    "asset_read_key_file",
    "credential_save",
    "group_list",
    "group_create",
    "group_update",
    "group_delete",
    "snippet_list",
    "snippet_create",
    "snippet_update",
    "snippet_delete",
    "audit_query",
    "known_host_list",
    "known_host_accept",
    "known_host_remove",
    "app_info",
    // Asset sync
    "sync_digest",
    "sync_origin",
    "sync_export",
    "sync_import",
    "sync_token",
    "sync_token_rotate",
    "sync_link_get",
    "sync_link_set",
    "sync_remote_digest",
    "sync_push",
    "sync_pull",
};

using Family = std::vector<CommandFn> (*)();
// The sequence here does not affect the table, which follows kOrder. Leaving a family out makes
// the build throw at the first of its names found in kOrder.
constexpr Family kFamilies[] = {
    app_commands, layout_commands, session_commands, terminal_commands, fs_commands,
    mount_commands, docker_commands, db_commands, redis_commands, forward_commands,
    ai_chat_commands, ai_jobs_commands, ai_provider_commands, takeover_commands,
    ai_conversation_commands, vault_commands, credential_commands, asset_commands, group_commands, snippet_commands,
    audit_commands, known_host_commands, sync_commands, sync_token_commands,
};

// Matched as plain text against the names in sync_commands, so renaming one there without changing
// it here stops the sync-only map from being built.
constexpr std::string_view kSyncOnly[] = {"sync_digest", "sync_export", "sync_import"};

// Shared by the check on bindings, the check on the order and the map builders, so a repeat reads
// the same wherever it is found.
[[noreturn]] void repeated(std::string_view name) { throw std::logic_error("命令名重复: " + std::string(name)); }

// emplace keeps the existing entry when the name is taken, so without the check a second handler
// would be dropped silently. Only the name and handler are passed on; the rest of the entry stays
// in the table.
void insert_once(CommandMap& map, const CommandFn& entry) {
  if (!map.emplace(entry.name, entry.handler).second) repeated(entry.name);
}

}  // namespace

// Requires the bound names and the ordered names to be the same set, each name once. Families {a,
// b} with order {b, a} give the table b, a; order {b} throws for a, {b, b} for the repeat, and {b,
// a, c} for the unbound c.
std::vector<CommandFn> order_table(std::span<const std::vector<CommandFn>> families,
                                   std::span<const std::string_view> order) {
  // The keys are made from the entries in `families`, which outlive this call, and not from the
  // copies held as values.
  std::unordered_map<std::string_view, CommandFn> bound;
  for (const auto& family : families)
    for (const auto& entry : family)
      if (!bound.emplace(entry.name, entry).second) repeated(entry.name);
  std::vector<CommandFn> table;
  table.reserve(order.size());
  std::unordered_set<std::string_view> placed;
  // Walking the order, not the hash map, is what gives the table a fixed sequence.
  for (auto name : order) {
    if (!placed.insert(name).second) repeated(name);
    auto it = bound.find(name);
    if (it == bound.end()) throw std::logic_error("命令表里的 " + std::string(name) + " 没有绑定命令体");
    table.push_back(it->second);
  }
  // The reverse check: without it, a command added to a family but not to the order would be
  // missing from the table with no error. When several are missing, which one is named depends on
  // the hash map's iteration.
  for (const auto& [name, entry] : bound)
    if (!placed.contains(name)) throw std::logic_error("命令 " + std::string(name) + " 已绑定，但不在命令表里");
  return table;
}

// Calls every family function anew each time. The table holds copies of the entries, so it does
// not depend on the local lists that end with this call.
std::vector<CommandFn> rpc_command_table() {
  std::vector<std::vector<CommandFn>> families;
  families.reserve(std::size(kFamilies));
  for (auto family : kFamilies) families.push_back(family());
  return order_table(families, kOrder);
}

// Checks for repeats itself because it accepts any table, including one that never went through
// order_table. On success the map has exactly as many entries as the table.
CommandMap build_full_map(std::span<const CommandFn> table) {
  CommandMap map;
  map.reserve(table.size());
  for (const auto& entry : table) insert_once(map, entry);
  return map;
}

// Filters by name and keeps the same handlers as the full map; a command outside kSyncOnly gets no
// entry, so a lookup cannot find it.
CommandMap build_sync_only_map(std::span<const CommandFn> table) {
  CommandMap map;
  // Room for the whole table, as in full mode.
  map.reserve(table.size());
  // Scans to the end even after all the names are found, so a second sync_digest still throws.
  // Repeats of other names go unnoticed here, though order_table rejects them for the real table.
  for (const auto& entry : table) {
    for (auto name : kSyncOnly)
      if (entry.name == name) insert_once(map, entry);
  }
  // A table holding only sync_digest and sync_export passes the loop above and fails here on
  // sync_import, so the gap shows when the map is built and not at a peer's first import.
  for (auto name : kSyncOnly) {
    if (!map.contains(name))
      throw std::logic_error("同步专用命令表缺少 " + std::string(name) + "（命令被改名了？同步会永远失败）");
  }
  return map;
}

CommandMap rpc_map_full() { return build_full_map(rpc_command_table()); }

// Still binds and orders the whole table before filtering, so a mistake in an unrelated family,
// such as an unlisted command, stops this map from being built too.
CommandMap rpc_map_sync_only() { return build_sync_only_map(rpc_command_table()); }

}  // namespace pelorix::commands
