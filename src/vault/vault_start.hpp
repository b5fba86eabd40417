// The vault's share of server start-up: build the Vault from its settings,
// try the automatic unlock of OS-protected mode, then apply the root key
// (`--master-key` / PELORIX_MASTER_KEY), which initialises master mode on a
// fresh vault or unlocks an existing one. Nothing here stops the start:
// every problem is logged and the vault stays as far as it got. The root
// key is never logged, only its length.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "base/secret_buffer.hpp"
#include "store/pool.hpp"
#include "vault/vault.hpp"

namespace pelorix::vault {

// A setting's text, or absent after a WARN "读取{label}失败，按缺省处理" on a
// store error. Never fails.
awaitable<std::optional<std::string>> vault_read_setting_or_default(const store::StorePool& pool,
                                                                    std::string key, std::string label);

// Digits with at most one leading "+", no overflow; anything else absent.
std::optional<std::uint64_t> parse_autolock_ms(std::string_view text);

// Builds the Vault from the settings; never fails.
awaitable<std::shared_ptr<Vault>> vault_load(store::StorePool pool);

// Initialises or unlocks with the root key and logs the outcome; never fails.
awaitable<void> vault_apply_root_key(Vault& vault, const SecretBuffer* root_key);

// vault_load then vault_apply_root_key.
awaitable<std::shared_ptr<Vault>> vault_start(store::StorePool pool, const SecretBuffer* root_key);

}  // namespace pelorix::vault
