// Encryption of credential secrets under the DEK: XChaCha20-Poly1305-IETF
// with a fresh 24-byte random nonce per sealing and no associated data. The
// blob is the ciphertext followed by the 16-byte tag.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/secret_buffer.hpp"

namespace pelorix::vault {

inline constexpr std::size_t kSecretNonceSize = 24;

struct EncryptedSecret {
  std::vector<std::uint8_t> nonce;  // 24 bytes
  std::vector<std::uint8_t> blob;   // plaintext length + 16
};

// Throws Crypto "凭据加密失败" when the cipher fails or the DEK is malformed.
EncryptedSecret vault_encrypt_secret(const SecretBuffer& dek, std::span<const std::uint8_t> plaintext);

// Throws Decrypt "nonce 长度不合法" for a nonce that is not 24 bytes (nothing
// is attempted), Decrypt "凭据解密失败（DEK 不匹配或数据损坏）" when the tag
// does not verify (wrong DEK, altered or truncated data).
SecretBuffer vault_decrypt_secret(const SecretBuffer& dek, std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> blob);

}  // namespace pelorix::vault
