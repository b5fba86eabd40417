// The command table as clients see it: every name in its fixed order, every
// parameter's key and kind in decoding order, every result kind; the two
// maps and the start-up failures of a broken table; the placeholders left.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/table.hpp"
#include "call_fixture.hpp"

namespace pelorix::commands {
namespace {

struct Expected {
  const char* name;
  const char* params;  // "key kind; key kind", K? for optional
  const char* result;
};

// Position order; parameters in decoding order.
const Expected kExpected[] = {
    {"app_platform", "", "text"},
    {"layout_get", "", "LayoutDoc"},
    {"layout_put", "args LayoutPutArgs", "LayoutPutResult"},
    {"session_connect", "args ConnectArgs", "SessionInfo"},
    {"session_connect_local", "", "SessionInfo"},
    {"session_disconnect", "sessionId text", "null"},
    {"session_list", "", "list of SessionInfo"},
    {"session_probe", "args ProbeArgs", "JSON value"},
    {"session_open_line_tab", "sessionId text; cols u16; rows u16; channel channel; clientId text?", "text"},
    {"session_line_exec", "tabId text; line text", "null"},
    {"session_cwd", "sessionId text", "text or null"},
    {"session_reconnect", "sessionId text", "null"},
    {"terminal_attach", "sessionId text; cols u16; rows u16; channel channel; clientId text?", "text"},
    {"terminal_attach_tab", "tabId text; replayBytes usize?; channel channel; clientId text?", "TabInfo"},
    {"terminal_list", "", "list of TabListEntry"},
    {"terminal_claim", "tabId text; clientId text?", "text or null"},
    {"terminal_release", "tabId text; clientId text?", "null"},
    {"terminal_write", "args WriteArgs", "null"},
    {"terminal_resize", "tabId text; cols u16; rows u16; clientId text?", "null"},
    {"terminal_detach", "tabId text; channelId text?", "null"},
    {"terminal_close_tab", "tabId text; mode text?; clientId text?", "null"},
    {"terminal_screen_text", "tabId text", "text"},
    {"terminal_snapshot", "tabId text", "ScreenSnapshot"},
    {"terminal_tail", "tabId text; n usize", "list of texts"},
    {"terminal_set_visible", "tabId text; visible boolean", "null"},
    {"terminal_dump", "tabId text; maxBytes usize?", "text"},
    {"terminal_switch_encoding", "tabId text; encoding text", "null"},
    {"terminal_record_start", "tabId text; path text", "null"},
    {"terminal_record_stop", "tabId text", "null"},
    {"terminal_export_log", "tabId text; path text; maxBytes usize?", "null"},
    {"fs_list", "sessionId text; path text", "list of RemoteFileEntry"},
    {"fs_read", "sessionId text; path text; maxBytes u64?", "JSON value"},
    {"fs_write", "args FsWriteArgs", "null"},
    {"fs_mkdir", "sessionId text; path text", "null"},
    {"fs_rename", "sessionId text; from text; to text", "null"},
    {"fs_delete", "sessionId text; path text; isDir boolean", "null"},
    {"fs_chmod", "sessionId text; path text; mode u32", "null"},
    {"fs_checksum", "sessionId text; path text; algo text?", "text"},
    {"fs_upload", "sessionId text; localPath text; remotePath text; resume boolean?", "null"},
    {"fs_download", "sessionId text; remotePath text; localPath text", "null"},
    {"fs_pack_download", "sessionId text; remotePath text; localPath text", "null"},
    {"fs_extract", "sessionId text; path text", "text"},
    {"mount_capability", "", "text or null"},
    {"mount_list", "forceRefresh boolean?", "list of MountInfo"},
    {"mount_create", "args MountCreateArgs", "MountInfo"},
    {"mount_remove", "localPoint text; sessionId text?", "null"},
    {"docker_overview", "sessionId text", "JSON value"},
    {"docker_ps", "sessionId text", "list of DockerContainer"},
    {"docker_logs_attach", "sessionId text; containerId text; tail u64?; channel channel; clientId text?", "text"},
    {"docker_exec_attach", "args DockerExecArgs; channel channel", "text"},
    {"docker_action", "args DockerActionArgs", "null"},
    {"docker_images", "sessionId text", "list of DockerImage"},
    {"docker_image_pull", "sessionId text; image text", "text"},
    {"docker_image_remove", "sessionId text; image text; force boolean?", "null"},
    {"docker_inspect", "sessionId text; containerId text", "JSON value"},
    {"docker_stats", "sessionId text", "text"},
    {"docker_container_list_dir", "sessionId text; containerId text; path text", "list of texts"},
    {"db_connect", "args DbConnectArgs", "JSON value"},
    {"db_disconnect", "connId text", "null"},
    {"db_schemas", "connId text", "list of texts"},
    {"db_tables", "connId text; schema text?", "list of texts"},
    {"db_columns", "connId text; schema text?; table text", "JSON value"},
    {"db_query", "connId text; sql text; limit u64?; timeoutMs u64?", "QueryResult"},
    {"redis_scan", "connId text; cursor u64?; pattern text?; count u64?", "pair (next cursor, list of texts)"},
    {"redis_inspect", "connId text; key text", "RedisKeyDetail"},
    {"redis_command", "connId text; args list of texts", "text"},
    {"redis_set_ttl", "connId text; key text; seconds i64", "null"},
    {"forward_env", "", "PlatformInfo"},
    {"forward_create", "sessionId text; listenPort u16; targetHost text; targetPort u16", "ForwardInfo"},
    {"forward_create_socks", "sessionId text; listenPort u16", "ForwardInfo"},
    {"forward_list", "", "list of ForwardInfo"},
    {"forward_remove", "id text", "null"},
    {"ai_chat", "args AiChatArgs; channel channel", "JSON value"},
    {"ai_cancel", "jobId text", "null"},
    {"ai_confirm", "jobId text; decision ConfirmDecision", "null"},
    {"ai_models", "", "list of texts"},
    {"ai_test_provider", "", "JSON value"},
    {"ai_set_provider", "config ProviderConfig", "null"},
    {"ai_get_provider", "", "ProviderConfig"},
    {"ai_get_permission", "", "PermissionConfig"},
    {"ai_set_permission", "config PermissionConfig", "null"},
    {"ai_presets", "", "list of texts"},
    {"ai_model_profiles", "", "ModelProfileStore"},
    {"ai_model_save", "profile ModelProfile", "ModelProfile"},
    {"ai_model_delete", "id text", "null"},
    {"ai_model_activate", "id text", "null"},
    {"ai_model_refresh", "profile ModelProfile", "list of texts"},
    {"ai_model_preset", "preset text", "ModelProfile"},
    {"ai_takeover_enter", "args TakeoverEnterArgs", "null"},
    {"ai_takeover_run", "tabId text; instruction text; allowWrite boolean?; maxSteps u32?; channel channel", "text"},
    {"ai_takeover_exit", "tabId text; reason text?", "null"},
    {"ai_conversation_create", "title text?; scope AiScope?", "Conversation"},
    {"ai_conversation_list", "", "list of Conversation"},
    {"ai_conversation_delete", "id text", "null"},
    {"ai_messages", "conversationId text", "list of ConversationMessage"},
    {"vault_status", "", "VaultStatus"},
    {"vault_init_master", "password text", "null"},
    {"vault_init_dpapi", "", "null"},
    {"vault_unlock", "password text", "null"},
    {"vault_lock", "", "null"},
    {"vault_change_password", "oldPassword text; newPassword text", "null"},
    {"vault_set_credential", "args SetCredentialArgs", "JSON value"},
    {"credential_update", "args UpdateCredentialArgs", "null"},
    {"vault_reveal_credential", "id text", "CredentialReveal"},
    {"vault_list_credentials", "", "list of CredentialInfo"},
    {"vault_delete_credential", "id text", "null"},
    {"asset_list", "", "list of AssetInfo"},
    {"asset_get", "id text", "AssetInfo"},
    {"asset_create", "args AssetCreateArgs", "AssetInfo"},
    {"asset_update", "args AssetUpdateArgs", "AssetInfo"},
    {"asset_delete", "id text", "null"},
    {"asset_search", "q text", "list of AssetInfo"},
    {"asset_save_key_file", "content text", "JSON value"},
    {"asset_read_key_file", "path text", "text"},
    {"credential_save", "name text; kind text; secret text", "JSON value"},
    {"group_list", "", "list of GroupRow"},
    {"group_create", "parentId text?; name text", "GroupRow"},
    {"group_update", "id text; name text?; parentId nullable text?", "GroupRow"},
    {"group_delete", "id text", "null"},
    {"snippet_list", "", "list of SnippetRow"},
    {"snippet_create", "name text; body text", "SnippetRow"},
    {"snippet_update", "id text; name text; body text", "null"},
    {"snippet_delete", "id text", "null"},
    {"audit_query", "args AuditArgs", "list of AuditEntry"},
    {"known_host_list", "", "list of KnownHostInfo"},
    {"known_host_accept", "host text; port i32; keyType text; fingerprint text", "null"},
    {"known_host_remove", "id text", "null"},
    {"app_info", "", "JSON value"},
    {"sync_digest", "", "SyncDigest"},
    {"sync_origin", "", "text"},
    {"sync_export", "args SyncExportArgs", "SyncBundle"},
    {"sync_import", "args SyncImportArgs", "ImportReport"},
    {"sync_token", "", "text or null"},
    {"sync_token_rotate", "", "text or null"},
    {"sync_link_get", "", "SyncLink"},
    {"sync_link_set", "args SyncLinkArgs", "SyncLink"},
    {"sync_remote_digest", "", "SyncDigest"},
    {"sync_push", "args SyncTransferArgs", "ImportReport"},
    {"sync_pull", "args SyncTransferArgs", "ImportReport"},
};

std::string describe_params(const CommandFn& fn) {
  std::string out;
  for (const auto& p : fn.params) {
    if (!out.empty()) out += "; ";
    out += std::string(p.key) + " " + std::string(p.kind) + (p.optional ? "?" : "");
  }
  return out;
}

TEST(CommandTable, HoldsEveryCommandInOrderWithItsParametersAndResult) {
  auto table = rpc_command_table();
  ASSERT_EQ(table.size(), std::size(kExpected));
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(kExpected[i].name);
    EXPECT_EQ(table[i].name, kExpected[i].name) << "position " << i + 1;
    EXPECT_EQ(describe_params(table[i]), kExpected[i].params);
    EXPECT_EQ(table[i].result, kExpected[i].result);
  }
}

TEST(CommandTable, SnakeKeysAreTheCamelKeysSplitAtCapitals) {
  for (const auto& fn : rpc_command_table()) {
    for (const auto& p : fn.params) {
      std::string camel;
      bool up = false;
      for (char c : p.snake_key) {
        if (c == '_') {
          up = true;
        } else {
          camel += up ? static_cast<char>(c - 'a' + 'A') : c;
          up = false;
        }
      }
      EXPECT_EQ(camel, p.key) << fn.name << " " << p.snake_key;
    }
  }
  const auto table = rpc_command_table();
  auto resize = std::find_if(table.begin(), table.end(), [](auto& f) { return f.name == "vault_change_password"; });
  ASSERT_NE(resize, table.end());
  EXPECT_EQ(resize->params[0].snake_key, "old_password");
}

TEST(CommandMaps, FullAndSyncOnlyMapsLookNamesUpExactly) {
  auto full = rpc_map_full();
  EXPECT_EQ(full.size(), 139u);
  EXPECT_TRUE(full.contains("asset_list"));
  EXPECT_FALSE(full.contains("Asset_list"));
  EXPECT_FALSE(full.contains("asset_list "));

  auto sync = rpc_map_sync_only();
  EXPECT_EQ(sync.size(), 3u);
  for (auto name : {"sync_digest", "sync_export", "sync_import"}) EXPECT_TRUE(sync.contains(name)) << name;
  EXPECT_FALSE(sync.contains("asset_list"));
}

std::string build_failure(CommandMap (*build)(std::span<const CommandFn>), const std::vector<CommandFn>& table) {
  try {
    build(table);
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "built";
}

TEST(CommandMaps, BrokenTablesStopStartUp) {
  auto table = rpc_command_table();
  auto doubled = table;
  doubled.push_back(table[5]);
  EXPECT_EQ(build_failure(build_full_map, doubled), "命令名重复: " + std::string(table[5].name));

  auto sync_twice = table;
  auto digest = *std::find_if(table.begin(), table.end(), [](auto& f) { return f.name == "sync_digest"; });
  sync_twice.push_back(digest);
  EXPECT_EQ(build_failure(build_sync_only_map, sync_twice), "命令名重复: sync_digest");

  auto without_export = table;
  std::erase_if(without_export, [](auto& f) { return f.name == "sync_export"; });
  EXPECT_EQ(build_failure(build_sync_only_map, without_export),
            "同步专用命令表缺少 sync_export（命令被改名了？同步会永远失败）");
}

}  // namespace
}  // namespace pelorix::commands
