/*
 * Seals and opens single secrets with libsodium's XChaCha20-Poly1305 under the caller's DEK.
 * Encryption returns the nonce apart from the blob, and decryption needs both along with the same
 * DEK, so they must be stored together.
 */
#include "vault/secret_cipher.hpp"

#include <sodium.h>

#include "base/error.hpp"

namespace pelorix::vault {
namespace {

constexpr std::size_t kSecretTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Ties the size published in the header to what libsodium reads through the bare nonce pointer.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kSecretNonceSize);

[[noreturn]] void fail_decrypt() { throw AppError(ErrorKind::Decrypt, "凭据解密失败（DEK 不匹配或数据损坏）"); }

}  // namespace

EncryptedSecret vault_encrypt_secret(const SecretBuffer& dek, std::span<const std::uint8_t> plaintext) {
  if (dek.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES || sodium_init() < 0) {
    throw AppError(ErrorKind::Crypto, "凭据加密失败");
  }
  EncryptedSecret out;
  out.nonce.resize(kSecretNonceSize);
  randombytes_buf(out.nonce.data(), out.nonce.size());
  // The tag is appended to the ciphertext, so 20 bytes of plaintext need a 36-byte blob and an
  // empty plaintext still gives 16.
  out.blob.resize(plaintext.size() + kSecretTagSize);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.blob.data(), &len, plaintext.data(), plaintext.size(), nullptr,
                                                 0, nullptr, out.nonce.data(), dek.data()) != 0 ||
      len != out.blob.size()) {
    throw AppError(ErrorKind::Crypto, "凭据加密失败");
  }
  return out;
}

SecretBuffer vault_decrypt_secret(const SecretBuffer& dek, std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> blob) {
  if (nonce.size() != kSecretNonceSize) throw AppError(ErrorKind::Decrypt, "nonce 长度不合法");
  // Checked before the subtraction below, which would wrap around to a huge size for a blob under
  // 16 bytes.
  if (blob.size() < kSecretTagSize || dek.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) fail_decrypt();
  SecretBuffer plain(blob.size() - kSecretTagSize);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, blob.data(), blob.size(), nullptr, 0,
                                                 nonce.data(), dek.data()) != 0) {
    fail_decrypt();
  }
  return plain;
}

}  // namespace pelorix::vault
