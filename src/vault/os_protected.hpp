// OS-protected mode ("dpapi"): the DEK protected by the operating system's
// per-user data protection. Linux has no such facility, so the protect and
// unprotect calls always fail; the mode switch itself is still recorded so
// the vault reads as "dpapi, locked" until the next start.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/runtime.hpp"
#include "base/secret_buffer.hpp"
#include "vault/vault.hpp"

namespace pelorix::vault {

// The OS facility; here both throw Unsupported "系统级免密保护仅支持 Windows / macOS".
std::vector<std::uint8_t> vault_os_protect(const SecretBuffer& data);
SecretBuffer vault_os_unprotect(std::span<const std::uint8_t> blob);

// Gets (from the stored blob) or makes the DEK in OS-protected mode and
// installs it. Never makes a new DEK while credential rows exist.
awaitable<void> vault_os_obtain_dek(Vault& vault);

// Switches a not-initialised vault to OS-protected mode: VaultAlreadyInit
// when initialised; otherwise records "dpapi" (kept when the next step
// fails) and returns the error of vault_os_obtain_dek.
awaitable<void> vault_init_os_protected(Vault& vault);

}  // namespace pelorix::vault
