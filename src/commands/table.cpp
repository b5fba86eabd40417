// The table of all commands, in their fixed order.
//
// Each entry binds a body (declared in bodies.hpp) to its name, the
// camelCase keys of its parameters in decoding order, and its result kind:
//
//   bind<terminal_resize, "tabId", "cols", "rows", "clientId">("terminal_resize", "null"),
//
// The parameters' kinds are the body's C++ parameter types; the snake_case
// keys are derived from the camelCase ones. Every parameter is decoded before
// the body runs, and the first that fails answers BadParam "参数 {key}: {why}".
//
// A body is defined with exactly the signature declared in bodies.hpp, in
// src/commands/<family>.cpp (namespace pelorix::commands, e.g.
// `awaitable<json> asset_get(const CallRecord& call, std::string id)`). It
// returns the reply as built JSON, `records::ret_json(value)` for a typed
// result, or null.
#include "commands/table.hpp"

#include <stdexcept>

#include "commands/bodies.hpp"
#include "records/params.hpp"

namespace pelorix::commands {
namespace {

using records::bind;

constexpr std::size_t kCommandCount = 139;
constexpr std::string_view kSyncOnly[] = {"sync_digest", "sync_export", "sync_import"};

void insert_once(CommandMap& map, const CommandFn& entry) {
  if (!map.emplace(entry.name, entry.handler).second)
    throw std::logic_error("命令名重复: " + std::string(entry.name));
}

}  // namespace

std::vector<CommandFn> rpc_command_table() {
  return {
      // Application
      bind<app_platform>("app_platform", "text"),
      // Sessions, terminals and the workspace layout
      bind<layout_get>("layout_get", "LayoutDoc"),
      bind<layout_put, "args">("layout_put", "LayoutPutResult"),
      bind<session_connect, "args">("session_connect", "SessionInfo"),
      bind<session_connect_local>("session_connect_local", "SessionInfo"),
      bind<session_disconnect, "sessionId">("session_disconnect", "null"),
      bind<session_list>("session_list", "list of SessionInfo"),
      bind<session_probe, "args">("session_probe", "JSON value"),
      bind<session_open_line_tab, "sessionId", "cols", "rows", "channel", "clientId">("session_open_line_tab", "text"),
      bind<session_line_exec, "tabId", "line">("session_line_exec", "null"),
      bind<session_cwd, "sessionId">("session_cwd", "text or null"),
      bind<session_reconnect, "sessionId">("session_reconnect", "null"),
      bind<terminal_attach, "sessionId", "cols", "rows", "channel", "clientId">("terminal_attach", "text"),
      bind<terminal_attach_tab, "tabId", "replayBytes", "channel", "clientId">("terminal_attach_tab", "TabInfo"),
      bind<terminal_list>("terminal_list", "list of TabListEntry"),
      bind<terminal_claim, "tabId", "clientId">("terminal_claim", "text or null"),
      bind<terminal_release, "tabId", "clientId">("terminal_release", "null"),
      bind<terminal_write, "args">("terminal_write", "null"),
      bind<terminal_resize, "tabId", "cols", "rows", "clientId">("terminal_resize", "null"),
      bind<terminal_detach, "tabId", "channelId">("terminal_detach", "null"),
      bind<terminal_close_tab, "tabId", "mode", "clientId">("terminal_close_tab", "null"),
      bind<terminal_screen_text, "tabId">("terminal_screen_text", "text"),
      bind<terminal_snapshot, "tabId">("terminal_snapshot", "ScreenSnapshot"),
      bind<terminal_tail, "tabId", "n">("terminal_tail", "list of texts"),
      bind<terminal_set_visible, "tabId", "visible">("terminal_set_visible", "null"),
      bind<terminal_dump, "tabId", "maxBytes">("terminal_dump", "text"),
      bind<terminal_switch_encoding, "tabId", "encoding">("terminal_switch_encoding", "null"),
      bind<terminal_record_start, "tabId", "path">("terminal_record_start", "null"),
      bind<terminal_record_stop, "tabId">("terminal_record_stop", "null"),
      bind<terminal_export_log, "tabId", "path", "maxBytes">("terminal_export_log", "null"),
      // Remote files, mounts and containers
      bind<fs_list, "sessionId", "path">("fs_list", "list of RemoteFileEntry"),
      bind<fs_read, "sessionId", "path", "maxBytes">("fs_read", "JSON value"),
      bind<fs_write, "args">("fs_write", "null"),
      bind<fs_mkdir, "sessionId", "path">("fs_mkdir", "null"),
      bind<fs_rename, "sessionId", "from", "to">("fs_rename", "null"),
      bind<fs_delete, "sessionId", "path", "isDir">("fs_delete", "null"),
      bind<fs_chmod, "sessionId", "path", "mode">("fs_chmod", "null"),
      bind<fs_checksum, "sessionId", "path", "algo">("fs_checksum", "text"),
      bind<fs_upload, "sessionId", "localPath", "remotePath", "resume">("fs_upload", "null"),
      bind<fs_download, "sessionId", "remotePath", "localPath">("fs_download", "null"),
      bind<fs_pack_download, "sessionId", "remotePath", "localPath">("fs_pack_download", "null"),
      bind<fs_extract, "sessionId", "path">("fs_extract", "text"),
      bind<mount_capability>("mount_capability", "text or null"),
      bind<mount_list, "forceRefresh">("mount_list", "list of MountInfo"),
      bind<mount_create, "args">("mount_create", "MountInfo"),
      bind<mount_remove, "localPoint", "sessionId">("mount_remove", "null"),
      bind<docker_overview, "sessionId">("docker_overview", "JSON value"),
      bind<docker_ps, "sessionId">("docker_ps", "list of DockerContainer"),
      bind<docker_logs_attach, "sessionId", "containerId", "tail", "channel", "clientId">("docker_logs_attach", "text"),
      bind<docker_exec_attach, "args", "channel">("docker_exec_attach", "text"),
      bind<docker_action, "args">("docker_action", "null"),
      bind<docker_images, "sessionId">("docker_images", "list of DockerImage"),
      bind<docker_image_pull, "sessionId", "image">("docker_image_pull", "text"),
      bind<docker_image_remove, "sessionId", "image", "force">("docker_image_remove", "null"),
      bind<docker_inspect, "sessionId", "containerId">("docker_inspect", "JSON value"),
      bind<docker_stats, "sessionId">("docker_stats", "text"),
      bind<docker_container_list_dir, "sessionId", "containerId", "path">("docker_container_list_dir", "list of texts"),
      // Database consoles
      bind<db_connect, "args">("db_connect", "JSON value"),
      bind<db_disconnect, "connId">("db_disconnect", "null"),
      bind<db_schemas, "connId">("db_schemas", "list of texts"),
      bind<db_tables, "connId", "schema">("db_tables", "list of texts"),
      bind<db_columns, "connId", "schema", "table">("db_columns", "JSON value"),
      bind<db_query, "connId", "sql", "limit", "timeoutMs">("db_query", "QueryResult"),
      bind<redis_scan, "connId", "cursor", "pattern", "count">("redis_scan", "pair (next cursor, list of texts)"),
      bind<redis_inspect, "connId", "key">("redis_inspect", "RedisKeyDetail"),
      bind<redis_command, "connId", "args">("redis_command", "text"),
      bind<redis_set_ttl, "connId", "key", "seconds">("redis_set_ttl", "null"),
      // Port forwarding
      bind<forward_env>("forward_env", "PlatformInfo"),
      bind<forward_create, "sessionId", "listenPort", "targetHost", "targetPort">("forward_create", "ForwardInfo"),
      bind<forward_create_socks, "sessionId", "listenPort">("forward_create_socks", "ForwardInfo"),
      bind<forward_list>("forward_list", "list of ForwardInfo"),
      bind<forward_remove, "id">("forward_remove", "null"),
      // AI provider, conversations, jobs and takeover
      bind<ai_chat, "args", "channel">("ai_chat", "JSON value"),
      bind<ai_cancel, "jobId">("ai_cancel", "null"),
      bind<ai_confirm, "jobId", "decision">("ai_confirm", "null"),
      bind<ai_models>("ai_models", "list of texts"),
      bind<ai_test_provider>("ai_test_provider", "JSON value"),
      bind<ai_set_provider, "config">("ai_set_provider", "null"),
      bind<ai_get_provider>("ai_get_provider", "ProviderConfig"),
      bind<ai_get_permission>("ai_get_permission", "PermissionConfig"),
      bind<ai_set_permission, "config">("ai_set_permission", "null"),
      bind<ai_presets>("ai_presets", "list of texts"),
      bind<ai_model_profiles>("ai_model_profiles", "ModelProfileStore"),
      bind<ai_model_save, "profile">("ai_model_save", "ModelProfile"),
      bind<ai_model_delete, "id">("ai_model_delete", "null"),
      bind<ai_model_activate, "id">("ai_model_activate", "null"),
      bind<ai_model_refresh, "profile">("ai_model_refresh", "list of texts"),
      bind<ai_model_preset, "preset">("ai_model_preset", "ModelProfile"),
      bind<ai_takeover_enter, "args">("ai_takeover_enter", "null"),
      bind<ai_takeover_run, "tabId", "instruction", "allowWrite", "maxSteps", "channel">("ai_takeover_run", "text"),
      bind<ai_takeover_exit, "tabId", "reason">("ai_takeover_exit", "null"),
      bind<ai_conversation_create, "title", "scope">("ai_conversation_create", "Conversation"),
      bind<ai_conversation_list>("ai_conversation_list", "list of Conversation"),
      bind<ai_conversation_delete, "id">("ai_conversation_delete", "null"),
      bind<ai_messages, "conversationId">("ai_messages", "list of ConversationMessage"),
      // Vault, credentials, assets, groups, snippets, audit and known hosts
      bind<vault_status>("vault_status", "VaultStatus"),
      bind<vault_init_master, "password">("vault_init_master", "null"),
      bind<vault_init_dpapi>("vault_init_dpapi", "null"),
      bind<vault_unlock, "password">("vault_unlock", "null"),
      bind<vault_lock>("vault_lock", "null"),
      bind<vault_change_password, "oldPassword", "newPassword">("vault_change_password", "null"),
      bind<vault_set_credential, "args">("vault_set_credential", "JSON value"),
      bind<credential_update, "args">("credential_update", "null"),
      bind<vault_reveal_credential, "id">("vault_reveal_credential", "CredentialReveal"),
      bind<vault_list_credentials>("vault_list_credentials", "list of CredentialInfo"),
      bind<vault_delete_credential, "id">("vault_delete_credential", "null"),
      bind<asset_list>("asset_list", "list of AssetInfo"),
      bind<asset_get, "id">("asset_get", "AssetInfo"),
      bind<asset_create, "args">("asset_create", "AssetInfo"),
      bind<asset_update, "args">("asset_update", "AssetInfo"),
      bind<asset_delete, "id">("asset_delete", "null"),
      bind<asset_search, "q">("asset_search", "list of AssetInfo"),
      bind<asset_save_key_file, "content">("asset_save_key_file", "JSON value"),
      bind<asset_read_key_file, "path">("asset_read_key_file", "text"),
      bind<credential_save, "name", "kind", "secret">("credential_save", "JSON value"),
      bind<group_list>("group_list", "list of GroupRow"),
      bind<group_create, "parentId", "name">("group_create", "GroupRow"),
      bind<group_update, "id", "name", "parentId">("group_update", "GroupRow"),
      bind<group_delete, "id">("group_delete", "null"),
      bind<snippet_list>("snippet_list", "list of SnippetRow"),
      bind<snippet_create, "name", "body">("snippet_create", "SnippetRow"),
      bind<snippet_update, "id", "name", "body">("snippet_update", "null"),
      bind<snippet_delete, "id">("snippet_delete", "null"),
      bind<audit_query, "args">("audit_query", "list of AuditEntry"),
      bind<known_host_list>("known_host_list", "list of KnownHostInfo"),
      bind<known_host_accept, "host", "port", "keyType", "fingerprint">("known_host_accept", "null"),
      bind<known_host_remove, "id">("known_host_remove", "null"),
      bind<app_info>("app_info", "JSON value"),
      // Asset sync
      bind<sync_digest>("sync_digest", "SyncDigest"),
      bind<sync_origin>("sync_origin", "text"),
      bind<sync_export, "args">("sync_export", "SyncBundle"),
      bind<sync_import, "args">("sync_import", "ImportReport"),
      bind<sync_token>("sync_token", "text or null"),
      bind<sync_token_rotate>("sync_token_rotate", "text or null"),
      bind<sync_link_get>("sync_link_get", "SyncLink"),
      bind<sync_link_set, "args">("sync_link_set", "SyncLink"),
      bind<sync_remote_digest>("sync_remote_digest", "SyncDigest"),
      bind<sync_push, "args">("sync_push", "ImportReport"),
      bind<sync_pull, "args">("sync_pull", "ImportReport"),
  };
}

CommandMap build_full_map(std::span<const CommandFn> table) {
  CommandMap map;
  map.reserve(kCommandCount);
  for (const auto& entry : table) insert_once(map, entry);
  return map;
}

CommandMap build_sync_only_map(std::span<const CommandFn> table) {
  CommandMap map;
  map.reserve(kCommandCount);
  for (const auto& entry : table) {
    for (auto name : kSyncOnly)
      if (entry.name == name) insert_once(map, entry);
  }
  for (auto name : kSyncOnly) {
    if (!map.contains(name))
      throw std::logic_error("同步专用命令表缺少 " + std::string(name) + "（命令被改名了？同步会永远失败）");
  }
  return map;
}

CommandMap rpc_map_full() { return build_full_map(rpc_command_table()); }

CommandMap rpc_map_sync_only() { return build_sync_only_map(rpc_command_table()); }

}  // namespace pelorix::commands
