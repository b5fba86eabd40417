// Connection settings from an asset: options, credential text, SSH and
// WinRM parameters. Every decrypting step holds its copy of the data key
// only for the one decryption.
#include "session/connect_settings.hpp"

#include <limits>

#include "base/error.hpp"
#include "base/secret_buffer.hpp"
#include "store/key_files.hpp"
#include "terminal/transcoder.hpp"
#include "vault/credentials.hpp"
#include "base/white_space.hpp"

namespace pelorix::session {
namespace {

// The pointer refers into `opts`, so it is good only while that map lives unchanged. Null means
// the key is absent; the JSON type is still unchecked, and each caller tests it before reading.
const json* option(const store::AssetOptions& opts, std::string_view key) {
  auto it = opts.find(key);
  return it == opts.end() ? nullptr : &it->second;
}

// The lambda holds `id` by reference, which works because the caller awaits the result at once,
// while its asset row is still alive.
awaitable<vault::CredentialRow> read_credential(const CredentialSource& src, const std::string& id) {
  co_return co_await src.store.run([&](store::Connection& c) { return vault::store_get_credential(c, id); });
}

// The vault is needed only here, at the decryption itself, so an asset with no bound credential
// can still be used when there is no vault.
SecretBuffer decrypt(const CredentialSource& src, const vault::CredentialRow& row) {
  if (!src.vault) throw AppError(ErrorKind::VaultLocked);
  SecretBuffer dek = vault::vault_current_dek(*src.vault);
  return vault::vault_decrypt_credential(dek, row);  // dek wiped on return
}

// Copies the passphrase and leaves the source string alone; key_auth still has to wipe that string
// itself.
std::optional<SecretBuffer> passphrase_of(const std::optional<std::string>& p) {
  if (!p) return std::nullopt;
  return SecretBuffer(*p);
}

// The key rule of auth_kind "key".
awaitable<ssh::SshAuth> key_auth(const CredentialSource& src, const store::AssetRow& asset) {
  // A non-empty key_path wins over the key a credential holds. The credential then only supplies
  // the passphrase: key_path "/k/id" with a credential of another kind than private key gives that
  // file plus the decrypted text as its passphrase.
  std::string path = asset.key_path.value_or("");
  if (!path.empty()) {
    if (!asset.cred_id) co_return ssh::KeyFileAuth{std::nullopt, path};
    auto row = co_await read_credential(src, *asset.cred_id);
    // The secret of a private key credential is a structured payload, not a passphrase, so it is
    // neither decrypted nor handed on here.
    if (row.kind == vault::kPrivateKeyKind) co_return ssh::KeyFileAuth{std::nullopt, path};
    co_return ssh::KeyFileAuth{decrypt(src, row), path};
  }
  if (!asset.cred_id) throw AppError(ErrorKind::BadParam, "私钥资产缺少私钥文件或私钥凭据");
  auto row = co_await read_credential(src, *asset.cred_id);
  // Tested before the general kind check below, which would also refuse this kind but with a
  // message that does not tell the user to choose the key again.
  if (row.kind == "passphrase")
    throw AppError(ErrorKind::BadParam,
                   "「" + row.name + "」是旧版的独立口令凭据，不能单独用于密钥认证 —— 请编辑该资产，重新选择私钥。");
  if (row.kind != vault::kPrivateKeyKind)
    throw AppError(ErrorKind::BadParam, "该资产未绑定私钥：请在凭据库里选择私钥类型凭据，或填写私钥文件路径");
  SecretBuffer plain = decrypt(src, row);
  auto payload = vault::vault_parse_secret(plain.view());
  ssh::SshAuth auth;
  // A payload with a `ref` becomes a key file even if it carries key text too. The path stays
  // unread here; session_read_key_file turns it into text later.
  if (payload.ref) {
    auth = ssh::KeyFileAuth{passphrase_of(payload.passphrase), *payload.ref};
  } else {
    // From the payload's own text: value_or would make a copy nobody wipes.
    auth = ssh::KeyTextAuth{passphrase_of(payload.passphrase),
                            SecretBuffer(payload.key ? std::string_view(*payload.key) : std::string_view())};
  }
  // Wiping comes last because `auth` was filled with copies of these strings; any earlier and it
  // would receive the wiped contents.
  if (payload.key) wipe_string(*payload.key);
  if (payload.passphrase) wipe_string(*payload.passphrase);
  co_return auth;
}

// The default applies only when the asset has no port at all.
std::uint16_t port_or(const store::AssetRow& asset, std::uint16_t dflt) {
  return asset.port ? static_cast<std::uint16_t>(*asset.port) : dflt;
}

}  // namespace

std::optional<std::string> asset_option_text(const store::AssetOptions& opts, std::string_view key) {
  const json* v = option(opts, key);
  // The type test must come first, since get_ref throws on a value of another type.
  if (!v || !v->is_string()) return std::nullopt;
  auto t = trim_white_space(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Signed and unsigned are tried separately because the JSON library keeps them as distinct number
// types, and a non-negative value may be held as either. So 7 gives 7, while -1, 7.0 and "7" give
// none.
std::optional<std::uint64_t> asset_option_count(const store::AssetOptions& opts, std::string_view key) {
  const json* v = option(opts, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// There is no conversion: the number 1 and the string "true" both count as false.
bool asset_option_flag(const store::AssetOptions& opts, std::string_view key) {
  const json* v = option(opts, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::uint8_t session_encoding_from_options(const store::AssetOptions& opts) {
  const json* v = option(opts, "encoding");
  if (!v || !v->is_string()) return 0;
  return terminal::terminal_parse_encoding(v->get_ref<const std::string&>()).value_or(0);
}

// A stored 0 is kept as 0 and does not fall back to 10. Larger counts are cut to 32 bits, so
// 4294967297 becomes 1.
std::uint32_t session_reconnect_max(const store::AssetOptions& opts) {
  return static_cast<std::uint32_t>(asset_option_count(opts, "reconnectMax").value_or(10));
}

// Replaces a KeyFileAuth in `params` with a KeyTextAuth holding the file's contents. Other kinds
// of authentication are left untouched, so it can be called for every SSH connection.
awaitable<void> session_read_key_file(ssh::SshConnectParams& params, const CredentialSource& src) {
  auto* file = std::get_if<ssh::KeyFileAuth>(&params.auth);
  if (!file) co_return;
  // The directory of the store's database goes along so the reader can refuse the store's own
  // files.
  std::filesystem::path data_dir = std::filesystem::path(src.store.path()).parent_path();
  // The job owns copies of both paths, so it does not depend on `params` while it runs elsewhere.
  auto job = [path = file->path, data_dir] { return store::store_read_key_file(path, data_dir); };
  std::string text;
  try {
    text = co_await offload(std::move(job));
  } catch (const AppError& e) {
    throw AppError(ErrorKind::Ssh, "私钥加载失败: " + e.display());
  }
  // `file` points into params.auth, so the passphrase has to be moved out before the assignment
  // below destroys that KeyFileAuth. The plain text is wiped once the SecretBuffer has its own
  // copy.
  ssh::KeyTextAuth key{std::move(file->passphrase), SecretBuffer(text)};
  wipe_string(text);
  params.auth = std::move(key);
}

std::shared_ptr<LocalTransport> local_transport_from_options(const store::AssetOptions& opts) {
  auto t = std::make_shared<LocalTransport>(asset_option_text(opts, "shell"));
  // A blank "cwd" counts as absent and leaves the transport's own start directory in place.
  if (auto cwd = asset_option_text(opts, "cwd")) t->set_start_dir(*cwd);
  return t;
}

awaitable<std::optional<SecretBuffer>> session_load_credentials(const CredentialSource& src,
                                                                const store::AssetRow& asset) {
  // Returns before the store or the vault is touched.
  if (!asset.cred_id) co_return std::nullopt;
  auto row = co_await read_credential(src, *asset.cred_id);
  co_return decrypt(src, row);
}

awaitable<ssh::SshConnectParams> ssh_params_from_asset(const CredentialSource& src, const store::AssetRow& asset,
                                                       const store::AssetOptions& opts, bool accept_host_key) {
  if (!asset.host) throw AppError(ErrorKind::BadParam, "SSH 资产缺少 host");
  ssh::SshConnectParams p;
  p.host = *asset.host;
  p.port = port_or(asset, 22);
  p.username = asset.username.value_or("root");
  // A missing auth_kind gives an empty view and, like an unknown name, ends in the BadParam
  // branch.
  std::string_view auth_kind = asset.auth_kind ? std::string_view(*asset.auth_kind) : std::string_view();
  if (asset.auth_kind && auth_kind == "password") {
    auto secret = co_await session_load_credentials(src, asset);
    // A password asset without a credential goes on with an empty password instead of failing
    // here.
    p.auth = ssh::PasswordAuth{secret ? std::move(*secret) : SecretBuffer()};
  } else if (asset.auth_kind && auth_kind == "agent") {
    p.auth = ssh::AgentAuth{};
  } else if (asset.auth_kind && auth_kind == "key") {
    // The result may still name a key file by path; session_build_transport has it read before
    // connecting.
    p.auth = co_await key_auth(src, asset);
  } else {
    throw AppError(ErrorKind::BadParam, "SSH 资产缺少认证方式");
  }
  // Taken exactly as stored, without the trimming asset_option_text does; an empty string means no
  // proxy.
  if (const json* proxy = option(opts, "proxy"); proxy && proxy->is_string() && !proxy->get_ref<const std::string&>().empty())
    p.proxy = proxy->get<std::string>();
  auto timeout = asset_option_count(opts, "connectTimeout").value_or(15);
  // Clamped so the seconds count cannot overflow; the connect limit is far below.
  p.connect_timeout = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(timeout, 1u << 30)));
  // The first flag is the caller's answer for this one connection, the second a standing setting
  // of the asset.
  p.accept_host_key = accept_host_key;
  p.auto_accept_unknown = asset_option_flag(opts, "autoAcceptUnknownHost");
  co_return p;
}

awaitable<WinRmConnectParams> winrm_params_from_asset(const CredentialSource& src, const store::AssetRow& asset,
                                                      const store::AssetOptions& opts) {
  if (!asset.host) throw AppError(ErrorKind::BadParam, "WinRM 资产缺少 host");
  WinRmConnectParams p;
  p.host = *asset.host;
  p.port = port_or(asset, 5985);
  std::string full_user = asset.username.value_or("Administrator");
  auto secret = co_await session_load_credentials(src, asset);
  // Without a credential the password stays empty.
  if (secret) p.password = std::move(*secret);
  // Splits at the first backslash: `CORP\anna` gives domain "CORP" and user "anna", and `A\B\c`
  // gives domain "A" and user `B\c`. A name without one leaves the domain empty.
  if (auto slash = full_user.find('\\'); slash != std::string::npos) {
    p.domain = full_user.substr(0, slash);
    p.user = full_user.substr(slash + 1);
  } else {
    p.user = std::move(full_user);
  }
  // Port 5986 turns TLS on even when the option "tls" is false; on other ports, the default 5985
  // included, the option decides.
  p.use_tls = p.port == 5986 || asset_option_flag(opts, "tls");
  p.accept_invalid_certs = asset_option_flag(opts, "acceptInvalidCerts");
  co_return p;
}

}  // namespace pelorix::session
