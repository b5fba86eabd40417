/*
 * Creates, opens and re-seals the envelope that carries the vault's DEK under a key derived from
 * the master password. Each of the three operations takes the key_ops permit, derives a KEK from
 * password and salt, and seals or opens the envelope with it. The salt is read from the Vault in
 * memory, while the envelope is fetched from the store for each use, so a writer has to update
 * both places.
 */
#include "vault/master_password.hpp"

#include "base/error.hpp"
#include "store/settings.hpp"
#include "base/base64.hpp"
#include "vault/keys.hpp"
#include "vault/vault_settings.hpp"

namespace pelorix::vault {
namespace {

constexpr std::size_t kMinPasswordBytes = 8;

// Counts bytes, not characters: seven ASCII letters fail, while three Chinese characters in UTF-8
// make 9 bytes and pass.
void check_password_length(const SecretBuffer& password) {
  if (password.size() < kMinPasswordBytes) throw AppError(ErrorKind::BadParam, "主密码至少 8 位");
}

// The stored envelope, decoded; VaultNotInit when there is none.
awaitable<std::vector<std::uint8_t>> load_envelope(const Vault& vault) {
  auto text = co_await vault.store().run(
      [](store::Connection& c) { return store::store_get_setting(c, kEnvelopeKey); });
  if (!text) throw AppError(ErrorKind::VaultNotInit);
  co_return decode_envelope(*text);
}

std::vector<std::uint8_t> salt_or_not_init(const Vault& vault) {
  auto salt = vault.master_salt();
  if (!salt) throw AppError(ErrorKind::VaultNotInit);
  return std::move(*salt);
}

}  // namespace

awaitable<void> vault_init_master(Vault& vault, const SecretBuffer& password) {
  // Taken before the mode is read; otherwise two concurrent calls could both see NotInit and each
  // write its own DEK.
  auto permit = co_await vault.key_ops().acquire();
  if (vault.mode() != VaultMode::NotInit) throw AppError(ErrorKind::VaultAlreadyInit);
  check_password_length(password);

  auto salt = vault_new_salt();
  SecretBuffer kek = co_await vault_derive_kek_async(password, salt);
  SecretBuffer dek = vault_new_dek();
  const std::string envelope = base64_encode(vault_seal_envelope(kek, dek));
  kek.wipe();
  const std::string salt_text = base64_encode(salt);

  co_await vault.store().run_transaction([&](store::Connection& c) {
    refuse_new_key_over_ciphertexts(c);
    store::store_put_setting(c, kModeKey, "master");
    store::store_put_setting(c, kEnvelopeKey, envelope);
    store::store_put_setting(c, kSaltKey, salt_text);
  });

  vault.set_mode(VaultMode::Master);
  vault.set_master_salt(std::move(salt));
  vault.set_dek(std::move(dek));
}

awaitable<void> vault_unlock(Vault& vault, const SecretBuffer& password) {
  auto permit = co_await vault.key_ops().acquire();
  if (vault.mode() != VaultMode::Master) throw AppError(ErrorKind::Unsupported, "凭据库不是主密码模式");
  auto salt = salt_or_not_init(vault);
  SecretBuffer kek = co_await vault_derive_kek_async(password, std::move(salt));
  auto envelope = co_await load_envelope(vault);
  // Opening the envelope is the password check, as no separate verifier is compared. A throw here
  // comes before set_dek, so a DEK already held stays in place.
  vault.set_dek(vault_open_envelope(kek, envelope));
}

awaitable<void> vault_change_password(Vault& vault, const SecretBuffer& old_password,
                                      const SecretBuffer& new_password) {
  check_password_length(new_password);
  auto permit = co_await vault.key_ops().acquire();
  auto salt = salt_or_not_init(vault);
  SecretBuffer old_kek = co_await vault_derive_kek_async(old_password, std::move(salt));
  auto envelope = co_await load_envelope(vault);
  SecretBuffer dek = vault_open_envelope(old_kek, envelope);
  old_kek.wipe();

  auto new_salt = vault_new_salt();
  SecretBuffer new_kek = co_await vault_derive_kek_async(new_password, new_salt);
  const std::string new_envelope = base64_encode(vault_seal_envelope(new_kek, dek));
  new_kek.wipe();
  dek.wipe();
  const std::string salt_text = base64_encode(new_salt);

  // The new envelope opens only with the KEK derived from the new salt, so the two must be stored
  // together; one without the other would leave the DEK unreachable.
  co_await vault.store().run_transaction([&](store::Connection& c) {
    store::store_put_setting(c, kEnvelopeKey, new_envelope);
    store::store_put_setting(c, kSaltKey, salt_text);
  });
  // vault_unlock derives from this in-memory salt, so it must follow the stored one. The DEK
  // itself has not changed, hence no set_dek.
  vault.set_master_salt(std::move(new_salt));
}

}  // namespace pelorix::vault
