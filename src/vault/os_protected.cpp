/*
 * Loads the DEK from an OS-protected envelope, or makes one and stores it protected, then hands it
 * to the Vault. Both facility calls throw here, so either path ends before set_dek and the vault
 * stays locked.
 */
#include "vault/os_protected.hpp"

#include "base/error.hpp"
#include "store/settings.hpp"
#include "base/base64.hpp"
#include "vault/keys.hpp"
#include "vault/vault_settings.hpp"

namespace pelorix::vault {
namespace {

[[noreturn]] void unsupported() { throw AppError(ErrorKind::Unsupported, "系统级免密保护仅支持 Windows / macOS"); }

}  // namespace

std::vector<std::uint8_t> vault_os_protect(const SecretBuffer&) { unsupported(); }

SecretBuffer vault_os_unprotect(std::span<const std::uint8_t>) { unsupported(); }

// Takes no key_ops permit itself: vault_init_os_protected already holds the only one, and a second
// acquire would wait forever.
awaitable<void> vault_os_obtain_dek(Vault& vault) {
  auto stored = co_await vault.store().run(
      [](store::Connection& c) { return store::store_get_setting(c, kEnvelopeKey); });
  // An empty envelope counts as absent and leads to a new DEK.
  if (stored && !stored->empty()) {
    SecretBuffer dek = vault_os_unprotect(decode_envelope(*stored));
    if (dek.size() != kKeySize) throw AppError(ErrorKind::Decrypt, "DPAPI 信封长度异常");
    vault.set_dek(std::move(dek));
    co_return;
  }
  SecretBuffer dek = vault_new_dek();
  co_await vault.store().run_transaction([&](store::Connection& c) {
    // Runs before the protect call, so existing credential rows give the lost-envelope error
    // instead of Unsupported.
    refuse_new_key_over_ciphertexts(c);
    store::store_put_setting(c, kEnvelopeKey, base64_encode(vault_os_protect(dek)));
  });
  vault.set_dek(std::move(dek));
}

awaitable<void> vault_init_os_protected(Vault& vault) {
  auto permit = co_await vault.key_ops().acquire();
  if (vault.mode() != VaultMode::NotInit) throw AppError(ErrorKind::VaultAlreadyInit);
  co_await vault.store().run([](store::Connection& c) { store::store_put_setting(c, kModeKey, "dpapi"); });
  vault.set_mode(VaultMode::Dpapi);
  co_await vault_os_obtain_dek(vault);
}

}  // namespace pelorix::vault
