// Connection settings from a stored asset: its options, its bound
// credential and the parameters each transport needs. Nothing here
// connects anywhere; the functions read the store and the vault and build
// records. Opening a session applies them once, rebuilding a lost link
// applies the SSH and WinRM rules again for every attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "base/secret_buffer.hpp"
#include "store/assets.hpp"
#include "store/pool.hpp"
#include "transport/local_transport.hpp"
#include "transport/ssh/connect_params.hpp"
#include "vault/vault.hpp"

namespace pelorix::session {

// The option as trimmed text (Unicode white space); none when absent, not a
// string, or blank.
std::optional<std::string> asset_option_text(const store::AssetOptions& opts, std::string_view key);
// A JSON integer without fraction that fits uint64; none otherwise.
std::optional<std::uint64_t> asset_option_count(const store::AssetOptions& opts, std::string_view key);
// A JSON boolean; false otherwise.
bool asset_option_flag(const store::AssetOptions& opts, std::string_view key);

// The character-set index of option "encoding"; UTF-8 (0) when absent or unknown.
std::uint8_t session_encoding_from_options(const store::AssetOptions& opts);
// The reconnection attempt limit: option "reconnectMax" when it is a
// non-negative JSON integer (its low 32 bits), else 10.
std::uint32_t session_reconnect_max(const store::AssetOptions& opts);

// A LocalTransport with the options "shell" and "cwd" applied (the home
// directory when "cwd" is absent). Never fails.
std::shared_ptr<LocalTransport> local_transport_from_options(const store::AssetOptions& opts);

// What a session reads from the store and the vault.
struct CredentialSource {
  store::StorePool store;
  std::shared_ptr<vault::Vault> vault;  // null: no vault, reads fail VaultLocked
};

// The asset's credential as plain text, or none when it has no cred_id.
// NotFound "凭据 {}", Db, VaultLocked and Decrypt failures are passed on.
awaitable<std::optional<SecretBuffer>> session_load_credentials(const CredentialSource& src, const store::AssetRow& asset);

// SshConnectParams for an "ssh" or "docker" asset, authentication chosen by
// `auth_kind`. BadParam "SSH 资产缺少 host" / "SSH 资产缺少认证方式" and the
// key-rule messages; credential failures passed on.
awaitable<ssh::SshConnectParams> ssh_params_from_asset(const CredentialSource& src, const store::AssetRow& asset,
                                                       const store::AssetOptions& opts, bool accept_host_key);

// Reads a key file named by the parameters (the asset's key_path or a
// credential's ref) with the same checks as asset_read_key_file (regular
// files only, bounded, never /proc, /sys, /dev or the store's own files)
// and hands it to SSH as key text. Failures: Ssh "私钥加载失败: {}".
awaitable<void> session_read_key_file(ssh::SshConnectParams& params, const CredentialSource& src);

struct WinRmConnectParams {
  std::string host;
  std::string user;
  SecretBuffer password;
  std::string domain;
  std::uint16_t port = 5985;
  bool use_tls = false;
  bool accept_invalid_certs = false;
};

// WinRmConnectParams for a "winrm" asset; BadParam "WinRM 资产缺少 host".
awaitable<WinRmConnectParams> winrm_params_from_asset(const CredentialSource& src, const store::AssetRow& asset,
                                                      const store::AssetOptions& opts);

}  // namespace pelorix::session
