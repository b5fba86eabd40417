"""Every command of the table, called once with arguments that decode, on a
throwaway server: none may fail in the decoder (that would prove nothing
about its body), none may hang and the server must outlive them all. The
list is checked against the table the server prints, so a new command
cannot be left out.
"""
import json
import re
import subprocess

import requests

from conftest import BIN, free_port

# The decoder's refusal names the parameter; a body's own refusals do not.
DECODER_REFUSAL = re.compile(r"^参数错误: 参数 \S+: ")
NOPE = "no-such-id"
# Nothing listens here: whatever dials it fails at once, on loopback.
CLOSED = free_port()
LOOPBACK = f"http://127.0.0.1:{CLOSED}"
PROFILE = {"id": NOPE, "name": "p", "baseUrl": LOOPBACK, "apiKey": "k", "model": "m",
           "temperature": 0.3, "contextWindow": 4096, "stream": False}
TAB = {"tabId": NOPE}
SESSION = {"sessionId": NOPE}
CONN = {"connId": NOPE}
CONTAINER = {**SESSION, "containerId": NOPE}

# In order: the provider points at a closed loopback port before anything
# could dial one, the vault is made before the commands that need it, and it
# is locked last.
CALLS = [
    ("app_platform", None),
    ("ai_set_provider", {"config": {"baseUrl": LOOPBACK, "apiKey": "k", "model": "m"}}),
    ("vault_status", None),
    ("vault_init_master", {"password": "every-command-1"}),
    ("vault_init_dpapi", None),
    ("vault_unlock", {"password": "every-command-1"}),
    ("vault_change_password", {"oldPassword": "every-command-1", "newPassword": "every-command-2"}),
    ("layout_get", None),
    ("layout_put", {"args": {"data": "{}", "revision": 0}}),
    ("session_connect", {"args": {"assetId": NOPE}}),
    ("session_connect_local", None),
    ("session_disconnect", SESSION),
    ("session_list", None),
    ("session_probe", {"args": {"host": "127.0.0.1", "port": CLOSED, "timeoutMs": 500}}),
    ("session_open_line_tab", {**SESSION, "cols": 80, "rows": 24, "channel": "ch-line"}),
    ("session_line_exec", {**TAB, "line": "true"}),
    ("session_cwd", SESSION),
    ("session_reconnect", SESSION),
    ("terminal_attach", {**SESSION, "cols": 80, "rows": 24, "channel": "ch-attach"}),
    ("terminal_attach_tab", {**TAB, "channel": "ch-attach-tab"}),
    ("terminal_list", None),
    ("terminal_claim", TAB),
    ("terminal_release", TAB),
    ("terminal_write", {"args": {**TAB, "data": [97]}}),
    ("terminal_resize", {**TAB, "cols": 80, "rows": 24}),
    ("terminal_detach", TAB),
    ("terminal_close_tab", TAB),
    ("terminal_screen_text", TAB),
    ("terminal_snapshot", TAB),
    ("terminal_tail", {**TAB, "n": 5}),
    ("terminal_set_visible", {**TAB, "visible": True}),
    ("terminal_dump", TAB),
    ("terminal_switch_encoding", {**TAB, "encoding": "utf-8"}),
    ("terminal_record_start", {**TAB, "path": "rec.cast"}),
    ("terminal_record_stop", TAB),
    ("terminal_export_log", {**TAB, "path": "tab.log"}),
    ("fs_list", {**SESSION, "path": "/"}),
    ("fs_read", {**SESSION, "path": "/etc/hostname"}),
    ("fs_write", {"args": {**SESSION, "path": "/tmp/x", "contentBase64": "eA=="}}),
    ("fs_mkdir", {**SESSION, "path": "/tmp/d"}),
    ("fs_rename", {**SESSION, "from": "/tmp/a", "to": "/tmp/b"}),
    ("fs_delete", {**SESSION, "path": "/tmp/a", "isDir": False}),
    ("fs_chmod", {**SESSION, "path": "/tmp/a", "mode": 420}),
    ("fs_checksum", {**SESSION, "path": "/tmp/a"}),
    ("fs_upload", {**SESSION, "localPath": "/nonexistent/a", "remotePath": "/tmp/a"}),
    ("fs_download", {**SESSION, "remotePath": "/tmp/a", "localPath": "/nonexistent/a"}),
    ("fs_pack_download", {**SESSION, "remotePath": "/tmp/a", "localPath": "/nonexistent/a"}),
    ("fs_extract", {**SESSION, "path": "/tmp/a.tar.gz"}),
    ("mount_capability", None),
    ("mount_list", None),
    ("mount_create", {"args": {**SESSION, "remotePath": "/", "localPoint": "/nonexistent/mnt"}}),
    ("mount_remove", {"localPoint": "/nonexistent/mnt"}),
    ("docker_overview", SESSION),
    ("docker_ps", SESSION),
    ("docker_logs_attach", {**CONTAINER, "channel": "ch-logs"}),
    ("docker_exec_attach", {"args": {**CONTAINER, "cols": 80, "rows": 24}, "channel": "ch-exec"}),
    ("docker_action", {"args": {**CONTAINER, "action": "start"}}),
    ("docker_images", SESSION),
    ("docker_image_pull", {**SESSION, "image": "busybox"}),
    ("docker_image_remove", {**SESSION, "image": "busybox"}),
    ("docker_inspect", CONTAINER),
    ("docker_stats", SESSION),
    ("docker_container_list_dir", {**CONTAINER, "path": "/"}),
    ("db_connect", {"args": {"inline": {"kind": "mysql", "host": "127.0.0.1", "port": CLOSED}}}),
    ("db_disconnect", CONN),
    ("db_schemas", CONN),
    ("db_tables", CONN),
    ("db_columns", {**CONN, "table": "t"}),
    ("db_query", {**CONN, "sql": "SELECT 1"}),
    ("redis_scan", CONN),
    ("redis_inspect", {**CONN, "key": "k"}),
    ("redis_command", {**CONN, "args": ["PING"]}),
    ("redis_set_ttl", {**CONN, "key": "k", "seconds": 10}),
    ("forward_env", None),
    ("forward_create", {**SESSION, "listenPort": CLOSED, "targetHost": "127.0.0.1", "targetPort": CLOSED}),
    ("forward_create_socks", {**SESSION, "listenPort": CLOSED}),
    ("forward_list", None),
    ("forward_remove", {"id": NOPE}),
    ("ai_chat", {"args": {"scope": {}, "message": "hi"}, "channel": "ch-chat"}),
    ("ai_cancel", {"jobId": NOPE}),
    ("ai_confirm", {"jobId": NOPE, "decision": "deny"}),
    ("ai_models", None),
    ("ai_test_provider", None),
    ("ai_get_provider", None),
    ("ai_get_permission", None),
    ("ai_set_permission", {"config": {"mode": "read_only"}}),
    ("ai_presets", None),
    ("ai_model_profiles", None),
    ("ai_model_save", {"profile": PROFILE}),
    ("ai_model_delete", {"id": NOPE}),
    ("ai_model_activate", {"id": NOPE}),
    ("ai_model_refresh", {"profile": PROFILE}),
    ("ai_model_preset", {"preset": NOPE}),
    ("ai_takeover_enter", {"args": TAB}),
    ("ai_takeover_run", {**TAB, "instruction": "ls", "channel": "ch-takeover"}),
    ("ai_takeover_exit", TAB),
    ("ai_conversation_create", {}),
    ("ai_conversation_list", None),
    ("ai_conversation_delete", {"id": NOPE}),
    ("ai_messages", {"conversationId": NOPE}),
    ("vault_set_credential", {"args": {"name": "c", "kind": "password", "secret": "s"}}),
    ("credential_update", {"args": {"id": NOPE, "name": "c2"}}),
    ("vault_reveal_credential", {"id": NOPE}),
    ("vault_list_credentials", None),
    ("vault_delete_credential", {"id": NOPE}),
    ("asset_list", None),
    ("asset_get", {"id": NOPE}),
    ("asset_create", {"args": {"kind": "ssh", "name": "a", "host": "127.0.0.1", "port": CLOSED}}),
    ("asset_update", {"args": {"id": NOPE, "name": "b"}}),
    ("asset_delete", {"id": NOPE}),
    ("asset_search", {"q": "a"}),
    ("asset_save_key_file", {"content": "not a key"}),
    ("asset_read_key_file", {"path": "/nonexistent/key"}),
    ("credential_save", {"name": "c", "kind": "password", "secret": "s"}),
    ("group_list", None),
    ("group_create", {"name": "g"}),
    ("group_update", {"id": NOPE, "name": "h"}),
    ("group_delete", {"id": NOPE}),
    ("snippet_list", None),
    ("snippet_create", {"name": "s", "body": "ls"}),
    ("snippet_update", {"id": NOPE, "name": "s", "body": "ls"}),
    ("snippet_delete", {"id": NOPE}),
    ("audit_query", {"args": {}}),
    ("known_host_list", None),
    ("known_host_accept", {"host": "127.0.0.1", "port": CLOSED, "keyType": "ssh-ed25519",
                           "fingerprint": "SHA256:" + "A" * 43}),
    ("known_host_remove", {"id": NOPE}),
    ("app_info", None),
    ("sync_digest", None),
    ("sync_origin", None),
    ("sync_export", {"args": {"assetIds": []}}),
    ("sync_import", {"args": {"bundle": {"protocol": 1, "origin": NOPE, "exportedAt": 0}}}),
    ("sync_token", None),
    ("sync_token_rotate", None),
    ("sync_link_get", None),
    ("sync_link_set", {"args": {"url": LOOPBACK}}),
    ("sync_remote_digest", None),
    ("sync_push", {"args": {"assetIds": []}}),
    ("sync_pull", {"args": {"assetIds": []}}),
    ("vault_lock", None),
]


def test_the_list_is_the_table():
    listing = json.loads(subprocess.run([BIN, "command-table"], capture_output=True, check=True, timeout=30).stdout)
    names = [name for name, _ in CALLS]
    assert len(names) == len(set(names))
    assert sorted(names) == sorted(entry["name"] for entry in listing)
    # The listing is for tests and client writers, not in the help.
    help_text = subprocess.run([BIN, "--help"], capture_output=True, text=True, timeout=30).stdout
    assert "command-table" not in help_text


def test_every_command_answers_from_its_body(server):
    faults = []
    for name, args in CALLS:
        body = {"cmd": name} if args is None else {"cmd": name, "args": args}
        try:
            r = requests.post(server.base + "/rpc", json=body, timeout=20)
        except requests.Timeout:
            faults.append((name, "no answer within 20 s"))
            continue
        except requests.ConnectionError as e:
            faults.append((name, f"server gone: {e}"))
            break
        env = r.json() if r.status_code == 200 else {"ok": False, "error": {"code": r.status_code, "message": r.text}}
        message = "" if env["ok"] else env["error"]["message"]
        if r.status_code != 200 or DECODER_REFUSAL.match(message):
            faults.append((name, env))
    assert server.proc.poll() is None, server.stderr_text()[-2000:]
    assert faults == []
