/*
 * Holds the vault's mode, salt and DEK in memory and reports them as a status. Getters return
 * copies made under a shared lock and setters take the exclusive one, so no reference to guarded
 * state escapes. Each field has its own lock, so a change that spans several is not atomic to
 * readers.
 */
#include "vault/vault.hpp"

#include <mutex>

#include "base/error.hpp"

namespace pelorix::vault {

std::string_view vault_mode_text(VaultMode mode) {
  switch (mode) {
    case VaultMode::Dpapi:
      return "dpapi";
    case VaultMode::Master:
      return "master";
    case VaultMode::NotInit:
      break;
  }
  return "not_init";
}

json to_json(const VaultStatus& s) {
  return json{{"initialized", s.initialized},
              {"mode", vault_mode_text(s.mode)},
              {"unlocked", s.unlocked},
              {"autoLockMinutes", s.auto_lock_minutes}};
}

Vault::Vault(store::StorePool store, VaultMode mode, std::optional<std::vector<std::uint8_t>> master_salt,
             std::uint64_t autolock_ms)
    : store_(std::move(store)), mode_(mode), master_salt_(std::move(master_salt)), autolock_ms_(autolock_ms) {}

VaultMode Vault::mode() const {
  std::shared_lock lock(mode_mutex_);
  return mode_;
}

void Vault::set_mode(VaultMode mode) {
  std::unique_lock lock(mode_mutex_);
  mode_ = mode;
}

std::optional<std::vector<std::uint8_t>> Vault::master_salt() const {
  std::shared_lock lock(salt_mutex_);
  return master_salt_;
}

void Vault::set_master_salt(std::vector<std::uint8_t> salt) {
  std::unique_lock lock(salt_mutex_);
  master_salt_ = std::move(salt);
}

bool Vault::unlocked() const {
  std::shared_lock lock(dek_mutex_);
  return dek_.has_value();
}

// The caller's copy is independent of the vault: a lock or key change afterwards wipes the vault's
// buffer, not the one in use.
SecretBuffer Vault::dek() const {
  std::shared_lock lock(dek_mutex_);
  if (!dek_) throw AppError(ErrorKind::VaultLocked);
  return *dek_;
}

void Vault::set_dek(SecretBuffer dek) {
  std::unique_lock lock(dek_mutex_);
  // Wiped explicitly before the assignment replaces the old key's buffer.
  if (dek_) dek_->wipe();
  dek_ = std::move(dek);
}

void Vault::clear_dek() {
  std::unique_lock lock(dek_mutex_);
  if (dek_) dek_->wipe();
  dek_.reset();
}

VaultStatus vault_get_status(const Vault& vault) {
  VaultStatus s;
  s.mode = vault.mode();
  s.initialized = s.mode != VaultMode::NotInit;
  s.unlocked = vault.unlocked();
  // Whole minutes, rounded down: 1'800'000 ms gives 30, 90'000 gives 1 and anything below 60'000
  // gives 0.
  s.auto_lock_minutes = vault.autolock_ms() / 60'000;
  return s;
}

SecretBuffer vault_current_dek(const Vault& vault) { return vault.dek(); }

void vault_lock(Vault& vault) { vault.clear_dek(); }

}  // namespace pelorix::vault
