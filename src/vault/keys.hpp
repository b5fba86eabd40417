// The key hierarchy above the data-encryption key (DEK): Argon2id turns a
// master password and salt into a key-encryption key (KEK), and the DEK is
// sealed under the KEK in a 60-byte envelope (12-byte nonce, then the
// ChaCha20-Poly1305-IETF output for the 32-byte DEK, no associated data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"
#include "base/secret_buffer.hpp"

namespace pelorix::vault {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kEnvelopeNonceSize = 12;
inline constexpr std::size_t kEnvelopeSize = kEnvelopeNonceSize + kKeySize + 16;

// Argon2id v0x13, 65536 KiB, 3 passes, 4 lanes, 32-byte output over the
// password bytes exactly as given. Throws Crypto "salt 过短" for a salt under
// 16 bytes (nothing is derived) and Crypto "argon2 派生失败: {}" on failure.
// Blocking and 64 MiB: call vault_derive_kek_async from coroutines.
SecretBuffer vault_derive_kek(std::string_view password, std::span<const std::uint8_t> salt);

// vault_derive_kek on the blocking pool, at most two derivations at once process
// wide so a burst of unlocks cannot exhaust memory or the pool.
awaitable<SecretBuffer> vault_derive_kek_async(const SecretBuffer& password, std::vector<std::uint8_t> salt);

SecretBuffer vault_new_dek();
std::vector<std::uint8_t> vault_new_salt();

// Seals the DEK under the KEK with a fresh nonce; 60 bytes.
// Throws Crypto "DEK 信封加密失败".
std::vector<std::uint8_t> vault_seal_envelope(const SecretBuffer& kek, const SecretBuffer& dek);

// Opens an envelope: Decrypt "DEK 信封长度不合法" when shorter than 28 bytes,
// BadMasterPassword when authentication fails (wrong password and damaged
// envelope look the same), Decrypt "DEK 长度不合法" when the plaintext is not
// 32 bytes.
SecretBuffer vault_open_envelope(const SecretBuffer& kek, std::span<const std::uint8_t> envelope);

}  // namespace pelorix::vault
