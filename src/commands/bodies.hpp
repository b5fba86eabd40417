// The body of every command, declared once: its typed parameters (decoded
// from the call's `args` before the body runs, see records/params.hpp) and
// the reply it yields: a JSON value, or a CommandResult for a body that
// writes its reply as text. A body that is not built yet is a placeholder in
// placeholders.cpp; the table (table.cpp) binds each body to its name and
// parameter keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/ai_records.hpp"
#include "records/db_args.hpp"
#include "records/fs_args.hpp"
#include "records/params.hpp"
#include "records/session_args.hpp"
#include "records/store_args.hpp"
#include "records/sync_records.hpp"
#include "base/command.hpp"
#include "base/hub_emitter.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace pelorix::commands {

// Application
awaitable<json> app_platform(const CallRecord& call);

// Sessions, terminals and the workspace layout
awaitable<json> layout_get(const CallRecord& call);
// A body with one record takes it under a single key, while loose parameters have a key each:
// asset_create finds its fields inside "args", asset_get finds "id" directly. The keys given to
// bind follow the parameter order declared here.
awaitable<json> layout_put(const CallRecord& call, records::LayoutPutArgs args);
// call is a reference and has to outlive the coroutine. The decoded parameters are taken by value,
// so they live in the coroutine's frame and stay valid across its suspensions.
awaitable<json> session_connect(const CallRecord& call, records::ConnectArgs args);
awaitable<json> session_connect_local(const CallRecord& call);
awaitable<json> session_disconnect(const CallRecord& call, std::string session_id);
awaitable<json> session_list(const CallRecord& call);
awaitable<json> session_probe(const CallRecord& call, records::ProbeArgs args);
// cols comes before rows and both are 16-bit, so swapping them compiles: 80 by 24 would become 24
// by 80. The parameter types equal those of terminal_attach, so binding one body under the other's
// name would compile too.
awaitable<json> session_open_line_tab(const CallRecord& call, std::string session_id, std::uint16_t cols, std::uint16_t rows, Channel channel, std::optional<std::string> client_id);
awaitable<json> session_line_exec(const CallRecord& call, std::string tab_id, std::string line);
awaitable<json> session_cwd(const CallRecord& call, std::string session_id);
awaitable<json> session_reconnect(const CallRecord& call, std::string session_id);
// The Channel lets a body send to the browser beside its one reply, as ai_chat does when it
// answers at once and leaves the rest to the channel.
awaitable<json> terminal_attach(const CallRecord& call, std::string session_id, std::uint16_t cols, std::uint16_t rows, Channel channel, std::optional<std::string> client_id);
// Attaches by tab and takes no size: where terminal_attach has cols and rows, this has an optional
// byte count for the replay.
awaitable<json> terminal_attach_tab(const CallRecord& call, std::string tab_id, std::optional<records::Usize> replay_bytes, Channel channel, std::optional<std::string> client_id);
awaitable<json> terminal_list(const CallRecord& call);
// client_id may be missing here and in terminal_release, so the bodies must cope with a caller
// that gives none.
awaitable<json> terminal_claim(const CallRecord& call, std::string tab_id, std::optional<std::string> client_id);
awaitable<json> terminal_release(const CallRecord& call, std::string tab_id, std::optional<std::string> client_id);
awaitable<json> terminal_write(const CallRecord& call, records::WriteArgs args);
awaitable<json> terminal_resize(const CallRecord& call, std::string tab_id, std::uint16_t cols, std::uint16_t rows, std::optional<std::string> client_id);
// Takes an optional channel_id where the neighbouring commands take client_id. Both are optional
// strings, so the key in the table decides which one arrives.
awaitable<json> terminal_detach(const CallRecord& call, std::string tab_id, std::optional<std::string> channel_id);
awaitable<json> terminal_close_tab(const CallRecord& call, std::string tab_id, std::optional<std::string> mode, std::optional<std::string> client_id);
awaitable<json> terminal_screen_text(const CallRecord& call, std::string tab_id);
awaitable<json> terminal_snapshot(const CallRecord& call, std::string tab_id);
awaitable<json> terminal_tail(const CallRecord& call, std::string tab_id, records::Usize n);
awaitable<json> terminal_set_visible(const CallRecord& call, std::string tab_id, bool visible);
awaitable<json> terminal_dump(const CallRecord& call, std::string tab_id, std::optional<records::Usize> max_bytes);
awaitable<json> terminal_switch_encoding(const CallRecord& call, std::string tab_id, std::string encoding);
awaitable<json> terminal_record_start(const CallRecord& call, std::string tab_id, std::string path);
// Has just the tab to go by, so a running recording must be findable from tab_id.
awaitable<json> terminal_record_stop(const CallRecord& call, std::string tab_id);
awaitable<json> terminal_export_log(const CallRecord& call, std::string tab_id, std::string path, std::optional<records::Usize> max_bytes);

// Remote files, mounts and containers
awaitable<CommandResult> fs_list(const CallRecord& call, std::string session_id, std::string path);
// The CommandResult lets the reply be written straight as text. With json the whole content would
// be built as a tree first, which counts for a file read whose max_bytes may be absent or large.
awaitable<CommandResult> fs_read(const CallRecord& call, std::string session_id, std::string path, std::optional<std::uint64_t> max_bytes);
awaitable<json> fs_write(const CallRecord& call, records::FsWriteArgs args);
awaitable<json> fs_mkdir(const CallRecord& call, std::string session_id, std::string path);
awaitable<json> fs_rename(const CallRecord& call, std::string session_id, std::string from, std::string to);
// is_dir is required, so the caller has to say which kind of entry it means.
awaitable<json> fs_delete(const CallRecord& call, std::string session_id, std::string path, bool is_dir);
// JSON has no octal numbers, so permissions 0755 arrive as 493, which is 7 * 64 + 5 * 8 + 5.
awaitable<json> fs_chmod(const CallRecord& call, std::string session_id, std::string path, std::uint32_t mode);
awaitable<json> fs_checksum(const CallRecord& call, std::string session_id, std::string path, std::optional<std::string> algo);
awaitable<json> fs_upload(const CallRecord& call, std::string session_id, std::string local_path, std::string remote_path, std::optional<bool> resume);
// The source comes first, which reverses the order of fs_upload: remote then local here, local
// then remote there. All are strings, so a swap compiles and shows up at run time.
awaitable<json> fs_download(const CallRecord& call, std::string session_id, std::string remote_path, std::string local_path);
awaitable<json> fs_pack_download(const CallRecord& call, std::string session_id, std::string remote_path, std::string local_path);
awaitable<json> fs_extract(const CallRecord& call, std::string session_id, std::string path);
awaitable<json> mount_capability(const CallRecord& call);
awaitable<json> mount_list(const CallRecord& call, std::optional<bool> force_refresh);
awaitable<json> mount_create(const CallRecord& call, records::MountCreateArgs args);
// The mount point comes first and is required; the session may be left out.
awaitable<json> mount_remove(const CallRecord& call, std::string local_point, std::optional<std::string> session_id);
awaitable<json> docker_overview(const CallRecord& call, std::string session_id);
awaitable<json> docker_ps(const CallRecord& call, std::string session_id);
awaitable<json> docker_logs_attach(const CallRecord& call, std::string session_id, std::string container_id, std::optional<std::uint64_t> tail, Channel channel, std::optional<std::string> client_id);
awaitable<json> docker_exec_attach(const CallRecord& call, records::DockerExecArgs args, Channel channel);
awaitable<json> docker_action(const CallRecord& call, records::DockerActionArgs args);
awaitable<json> docker_images(const CallRecord& call, std::string session_id);
awaitable<json> docker_image_pull(const CallRecord& call, std::string session_id, std::string image);
awaitable<json> docker_image_remove(const CallRecord& call, std::string session_id, std::string image, std::optional<bool> force);
awaitable<CommandResult> docker_inspect(const CallRecord& call, std::string session_id, std::string container_id);
awaitable<json> docker_stats(const CallRecord& call, std::string session_id);
awaitable<json> docker_container_list_dir(const CallRecord& call, std::string session_id, std::string container_id, std::string path);

// Database consoles
awaitable<json> db_connect(const CallRecord& call, records::DbConnectArgs args);
awaitable<json> db_disconnect(const CallRecord& call, std::string conn_id);
awaitable<json> db_schemas(const CallRecord& call, std::string conn_id);
awaitable<json> db_tables(const CallRecord& call, std::string conn_id, std::optional<std::string> schema);
// schema is optional though it stands before the required table. The JSON carries arguments by
// key, not by position, so leaving it out makes no gap.
awaitable<json> db_columns(const CallRecord& call, std::string conn_id, std::optional<std::string> schema, std::string table);
// timeout_ms counts milliseconds: 30 seconds is 30000. Both numbers are unsigned, so the body
// never sees a negative one.
awaitable<json> db_query(const CallRecord& call, std::string conn_id, std::string sql, std::optional<std::uint64_t> limit, std::optional<std::uint64_t> timeout_ms);
// A Redis scan starts at cursor 0 and goes on with the cursor of the last reply until that is 0
// again, so a page without keys is not yet the end.
awaitable<json> redis_scan(const CallRecord& call, std::string conn_id, std::optional<std::uint64_t> cursor, std::optional<std::string> pattern, std::optional<std::uint64_t> count);
awaitable<json> redis_inspect(const CallRecord& call, std::string conn_id, std::string key);
// One string for each argument, so nothing has to be split or quoted: SET, k and "a b" are three
// entries, the last one with its space.
awaitable<json> redis_command(const CallRecord& call, std::string conn_id, std::vector<std::string> args);
// seconds is signed, unlike the counts of redis_scan, so a negative value can reach the body.
awaitable<json> redis_set_ttl(const CallRecord& call, std::string conn_id, std::string key, std::int64_t seconds);

// Port forwarding
awaitable<json> forward_env(const CallRecord& call);
// The 16-bit type holds a port to 0 to 65535. listen_port and target_port share it, so reversed
// keys in the table would compile and exchange the two ends.
awaitable<json> forward_create(const CallRecord& call, std::string session_id, std::uint16_t listen_port, std::string target_host, std::uint16_t target_port);
// Has no target, since a SOCKS client names the destination itself for each connection.
awaitable<json> forward_create_socks(const CallRecord& call, std::string session_id, std::uint16_t listen_port);
awaitable<json> forward_list(const CallRecord& call);
awaitable<json> forward_remove(const CallRecord& call, std::string id);

// AI provider, conversations, jobs and takeover
awaitable<json> ai_chat(const CallRecord& call, records::AiChatArgs args, Channel channel);
// job_id is the jobId that ai_chat replied with; an id the registry does not hold is answered with
// NotFound, here and in ai_confirm.
awaitable<json> ai_cancel(const CallRecord& call, std::string job_id);
awaitable<json> ai_confirm(const CallRecord& call, std::string job_id, records::ConfirmDecision decision);
awaitable<json> ai_models(const CallRecord& call);
awaitable<json> ai_test_provider(const CallRecord& call);
awaitable<json> ai_set_provider(const CallRecord& call, records::ProviderConfig config);
awaitable<json> ai_get_provider(const CallRecord& call);
awaitable<json> ai_get_permission(const CallRecord& call);
awaitable<json> ai_set_permission(const CallRecord& call, records::PermissionConfig config);
awaitable<json> ai_presets(const CallRecord& call);
awaitable<json> ai_model_profiles(const CallRecord& call);
awaitable<json> ai_model_save(const CallRecord& call, records::ModelProfile profile);
awaitable<json> ai_model_delete(const CallRecord& call, std::string id);
awaitable<json> ai_model_activate(const CallRecord& call, std::string id);
awaitable<json> ai_model_refresh(const CallRecord& call, records::ModelProfile profile);
awaitable<json> ai_model_preset(const CallRecord& call, std::string preset);
awaitable<json> ai_takeover_enter(const CallRecord& call, records::TakeoverEnterArgs args);
// allow_write and max_steps are optional, so "not given" reaches the body as a case of its own,
// apart from false and 0.
awaitable<json> ai_takeover_run(const CallRecord& call, std::string tab_id, std::string instruction, std::optional<bool> allow_write, std::optional<std::uint32_t> max_steps, Channel channel);
awaitable<json> ai_takeover_exit(const CallRecord& call, std::string tab_id, std::optional<std::string> reason);
awaitable<json> ai_conversation_create(const CallRecord& call, std::optional<std::string> title, std::optional<records::AiScope> scope);
awaitable<json> ai_conversation_list(const CallRecord& call);
awaitable<json> ai_conversation_delete(const CallRecord& call, std::string id);
awaitable<json> ai_messages(const CallRecord& call, std::string conversation_id);

// Vault, credentials, assets, groups, snippets, audit and known hosts
awaitable<json> vault_status(const CallRecord& call);
awaitable<json> vault_init_master(const CallRecord& call, std::string password);
awaitable<json> vault_init_dpapi(const CallRecord& call);
awaitable<json> vault_unlock(const CallRecord& call, std::string password);
awaitable<json> vault_lock(const CallRecord& call);
// The old password comes first and the new one second; both are strings, so reversed keys would
// compile.
awaitable<json> vault_change_password(const CallRecord& call, std::string old_password, std::string new_password);
awaitable<json> vault_set_credential(const CallRecord& call, records::SetCredentialArgs args);
awaitable<json> credential_update(const CallRecord& call, records::UpdateCredentialArgs args);
awaitable<json> vault_reveal_credential(const CallRecord& call, std::string id);
awaitable<json> vault_list_credentials(const CallRecord& call);
awaitable<json> vault_delete_credential(const CallRecord& call, std::string id);
awaitable<CommandResult> asset_list(const CallRecord& call);
awaitable<json> asset_get(const CallRecord& call, std::string id);
awaitable<json> asset_create(const CallRecord& call, records::AssetCreateArgs args);
awaitable<json> asset_update(const CallRecord& call, records::AssetUpdateArgs args);
awaitable<json> asset_delete(const CallRecord& call, std::string id);
awaitable<CommandResult> asset_search(const CallRecord& call, std::string q);
awaitable<json> asset_save_key_file(const CallRecord& call, std::string content);
awaitable<json> asset_read_key_file(const CallRecord& call, std::string path);
// Three strings in a row, so the compiler cannot check their keys: out of order, the secret could
// arrive as the name.
awaitable<json> credential_save(const CallRecord& call, std::string name, std::string kind, std::string secret);
awaitable<json> group_list(const CallRecord& call);
awaitable<json> group_create(const CallRecord& call, std::optional<std::string> parent_id, std::string name);
// name is a plain optional but parent_id is a NullableText: moving a group to no parent has to be
// told from leaving its parent alone, and an optional string has one empty state for both.
awaitable<json> group_update(const CallRecord& call, std::string id, std::optional<std::string> name, records::NullableText parent_id);
awaitable<json> group_delete(const CallRecord& call, std::string id);
awaitable<json> snippet_list(const CallRecord& call);
awaitable<json> snippet_create(const CallRecord& call, std::string name, std::string body);
// name and body are both required, so an edit of one sends the other along; group_update lets name
// be left out.
awaitable<json> snippet_update(const CallRecord& call, std::string id, std::string name, std::string body);
awaitable<json> snippet_delete(const CallRecord& call, std::string id);
awaitable<json> audit_query(const CallRecord& call, records::AuditArgs args);
awaitable<json> known_host_list(const CallRecord& call);
// port is a signed 32-bit number here, wider than the 16-bit ports of the forward commands, so the
// type alone does not hold it to 0 to 65535.
awaitable<json> known_host_accept(const CallRecord& call, std::string host, std::int32_t port, std::string key_type, std::string fingerprint);
awaitable<json> known_host_remove(const CallRecord& call, std::string id);
awaitable<json> app_info(const CallRecord& call);

// Asset sync
awaitable<json> sync_digest(const CallRecord& call);
awaitable<json> sync_origin(const CallRecord& call);
// With sync_digest and sync_import, one of the three commands an instance started with --sync-only
// accepts. Other instances call them, so a change to the arguments or the reply reaches further
// than the browser.
awaitable<json> sync_export(const CallRecord& call, records::SyncExportArgs args);
awaitable<json> sync_import(const CallRecord& call, records::SyncImportArgs args);
awaitable<json> sync_token(const CallRecord& call);
// Once the token is regenerated the old one stops working, so peers that use it fail to connect
// until they are given the new one.
awaitable<json> sync_token_rotate(const CallRecord& call);
awaitable<json> sync_link_get(const CallRecord& call);
awaitable<json> sync_link_set(const CallRecord& call, records::SyncLinkArgs args);
awaitable<json> sync_remote_digest(const CallRecord& call);
awaitable<json> sync_push(const CallRecord& call, records::SyncTransferArgs args);
// Takes the same parameters as sync_push, so the name bound in the table alone decides the
// direction.
awaitable<json> sync_pull(const CallRecord& call, records::SyncTransferArgs args);

}  // namespace pelorix::commands
