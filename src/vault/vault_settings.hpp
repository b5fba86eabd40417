// The four vault settings and the two rules every writer of key material
// shares: how a stored envelope is decoded, and that no new key is ever
// sealed while ciphertexts under an older one are still stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/connection.hpp"

namespace pelorix::vault {

inline constexpr char kModeKey[] = "vault.mode";
inline constexpr char kEnvelopeKey[] = "vault.dek_envelope";
inline constexpr char kSaltKey[] = "vault.master_salt";
inline constexpr char kAutolockKey[] = "vault.autolock_ms";

// Base64 of the stored envelope; Crypto "信封解码失败: {}" when it is not.
std::vector<std::uint8_t> decode_envelope(const std::string& text);

// Crypto "凭据库的密钥信封已丢失，但库内仍有 {} 条密文；…" when credential rows
// exist: a fresh DEK would make every one of them undecryptable. Run it in
// the same transaction as the writes it guards.
void refuse_new_key_over_ciphertexts(store::Connection& conn);

}  // namespace pelorix::vault
