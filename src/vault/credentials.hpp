// Credential operations over the vault: sealing secrets under the current
// DEK, reading them back, and the create / update / list / reveal / delete
// sequences the credential commands are made of. Other areas (sessions,
// database consoles, sync) use vault_current_dek + vault_decrypt_credential
// and, for private keys, vault_parse_secret.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/store_args.hpp"
#include "base/call_entry.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/secret_buffer.hpp"
#include "vault/credential_store.hpp"
#include "vault/private_key_payload.hpp"
#include "vault/vault.hpp"

namespace pelorix::vault {

struct SealedSecret {
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> blob;
  std::string kek_hint;  // "dpapi" or "master:0"
};

// The row's secret text (invalid UTF-8 replaced by U+FFFD) in a wiping
// buffer; the Decrypt errors of vault_decrypt_secret.
SecretBuffer vault_decrypt_credential(const SecretBuffer& dek, const CredentialRow& row);

// Initialises OS-protected mode first when the vault is not initialised
// (its error, unchanged), then encrypts under the current DEK
// (VaultLocked when locked).
awaitable<SealedSecret> vault_seal_secret(Vault& vault, std::string_view text);

// The row's private-key record, or nothing when locked or undecryptable.
std::optional<PrivateKeyPayload> vault_load_secret(const Vault& vault, const CredentialRow& row);

// The argument records, declared (with their readers) with the other
// store argument records.
using records::SetCredentialArgs;
using records::UpdateCredentialArgs;

struct CredentialInfo {
  std::string id;
  std::string name;
  std::string kind;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::vector<CredentialBrief> used_by;
  std::optional<std::string> source;
  std::optional<std::string> ref_path;
  bool has_passphrase = false;
};

struct CredentialReveal {
  std::string kind;
  std::string value;
  std::optional<std::string> source;
  std::optional<std::string> ref_path;
  std::optional<std::string> passphrase;
};

json to_json(const CredentialBrief& b);
json to_json(const CredentialInfo& info);
json to_json(const CredentialReveal& reveal);

// `entry` is the endpoint the save came through: a file reference in the
// secret counts as chosen here only for Local (see CredentialRow::ref_local).

// A new row holding `secret` encrypted exactly as given, whatever the kind.
awaitable<std::string> credential_save(Vault& vault, std::string name, std::string kind, const SecretBuffer& secret,
                                       CallEntry entry);

// Creates, or replaces the row with `args.id` (inserted under that id when
// not stored); a private key is stored as its trimmed record.
awaitable<std::string> vault_set_credential(Vault& vault, const SetCredentialArgs& args, CallEntry entry);

// Renames and/or re-seals an existing row; NotFound "凭据 {}" when the row
// is missing or was deleted meanwhile (never re-inserted).
awaitable<void> credential_update(Vault& vault, const UpdateCredentialArgs& args, CallEntry entry);

// Every credential by name with the assets using it; private-key details
// only while unlocked.
awaitable<std::vector<CredentialInfo>> vault_list_credentials(const Vault& vault);

// NotFound before VaultLocked, then the Decrypt errors.
awaitable<CredentialReveal> vault_reveal_credential(const Vault& vault, std::string id);

// No existence test; works while locked. Bound assets get cred_id NULL.
awaitable<void> vault_delete_credential(const Vault& vault, std::string id);

}  // namespace pelorix::vault
