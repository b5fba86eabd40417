// The vault's in-memory state: one per process, shared by every request.
// Mode, DEK and master salt each sit behind their own short reader-writer
// lock, never held across a suspension point, so status reads and locking
// never wait on a key derivation. Operations that derive keys and rewrite
// the vault settings are serialised by `key_ops` instead, so the stored
// envelope always seals the DEK held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "base/async_semaphore.hpp"
#include "base/json.hpp"
#include "base/secret_buffer.hpp"
#include "store/pool.hpp"

namespace pelorix::vault {

enum class VaultMode { NotInit, Dpapi, Master };

// "not_init", "dpapi" or "master".
std::string_view vault_mode_text(VaultMode mode);

inline constexpr std::uint64_t kDefaultAutolockMs = 1'800'000;

struct VaultStatus {
  bool initialized = false;
  VaultMode mode = VaultMode::NotInit;
  bool unlocked = false;
  std::uint64_t auto_lock_minutes = 0;
};

// {"autoLockMinutes", "initialized", "mode", "unlocked"}.
json to_json(const VaultStatus& status);

class Vault {
 public:
  Vault(store::StorePool store, VaultMode mode, std::optional<std::vector<std::uint8_t>> master_salt,
        std::uint64_t autolock_ms);
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  const store::StorePool& store() const noexcept { return store_; }
  std::uint64_t autolock_ms() const noexcept { return autolock_ms_; }

  VaultMode mode() const;
  void set_mode(VaultMode mode);

  std::optional<std::vector<std::uint8_t>> master_salt() const;
  void set_master_salt(std::vector<std::uint8_t> salt);

  bool unlocked() const;
  // A copy of the DEK; VaultLocked when none is held.
  SecretBuffer dek() const;
  // Replaces the DEK; the old one is wiped.
  void set_dek(SecretBuffer dek);
  // Wipes and drops the DEK, if any.
  void clear_dek();

  // Serialises init, unlock, password change and OS-protected init.
  AsyncSemaphore& key_ops() noexcept { return key_ops_; }

 private:
  store::StorePool store_;
  mutable std::shared_mutex mode_mutex_;
  VaultMode mode_;
  mutable std::shared_mutex dek_mutex_;
  std::optional<SecretBuffer> dek_;
  mutable std::shared_mutex salt_mutex_;
  std::optional<std::vector<std::uint8_t>> master_salt_;
  const std::uint64_t autolock_ms_;
  AsyncSemaphore key_ops_{1};
};

// Mode and lock state read one after the other; never fails.
VaultStatus vault_get_status(const Vault& vault);

// A copy of the DEK for one use; VaultLocked when the vault is locked.
SecretBuffer vault_current_dek(const Vault& vault);

// Wipes the DEK in any mode; mode, salt and settings stay. Never fails.
void vault_lock(Vault& vault);

}  // namespace pelorix::vault
