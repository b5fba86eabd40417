// Master-password operations: initialising master mode, unlocking and
// changing the password. Each holds the vault's key_ops gate for its whole
// run, derives on the blocking pool, writes its settings in one
// BEGIN IMMEDIATE transaction and touches memory only after the commit, so
// a failure at any step leaves both the store and memory as they were.
// Passwords are counted in bytes.
#pragma once

#include "base/runtime.hpp"
#include "base/secret_buffer.hpp"
#include "vault/vault.hpp"

namespace pelorix::vault {

// VaultAlreadyInit when initialised (checked before the length); BadParam
// "主密码至少 8 位"; the lost-envelope Crypto refusal when credential rows
// exist (nothing written). Leaves the vault master and unlocked.
awaitable<void> vault_init_master(Vault& vault, const SecretBuffer& password);

// Unsupported "凭据库不是主密码模式" outside master mode; VaultNotInit without
// salt or envelope; BadMasterPassword for a wrong password.
awaitable<void> vault_unlock(Vault& vault, const SecretBuffer& password);

// Re-seals the same DEK under a new password and salt. Works while locked
// and leaves the lock state as it was. BadParam for a short new password
// (checked first), VaultNotInit without salt or envelope, BadMasterPassword
// for a wrong old password (nothing written).
awaitable<void> vault_change_password(Vault& vault, const SecretBuffer& old_password,
                                      const SecretBuffer& new_password);

}  // namespace pelorix::vault
