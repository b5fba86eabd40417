/*
 * Derives the KEK from a password, creates random DEKs and salts, and wraps or unwraps a DEK under
 * a KEK. A KEK from vault_derive_kek is what the two envelope functions expect, and the same
 * password and salt must be supplied again to reopen an envelope. The nonce travels at the front
 * of the envelope, while the salt is not part of it and has to be kept separately by the caller.
 */
#include "vault/keys.hpp"

#include <argon2.h>
#include <sodium.h>

#include "base/async_semaphore.hpp"
#include "base/error.hpp"

namespace pelorix::vault {
namespace {

// These costs are inputs to the derivation: changing one gives another KEK for the same password,
// and existing envelopes then fail with BadMasterPassword.
constexpr std::uint32_t kArgonMemoryKib = 65536;
constexpr std::uint32_t kArgonPasses = 3;
constexpr std::uint32_t kArgonLanes = 4;
constexpr std::size_t kEnvelopeTagSize = crypto_aead_chacha20poly1305_ietf_ABYTES;

// The buffers are sized by this project's constants while libsodium reads and writes its own fixed
// lengths, so a mismatch must stop the build.
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kEnvelopeNonceSize);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kKeySize);

// Built on first use and shared by all callers; two derivations of 64 MiB each bound the memory at
// 128 MiB.
AsyncSemaphore& derivation_gate() {
  static AsyncSemaphore gate(2);
  return gate;
}

void random_fill(std::uint8_t* out, std::size_t n) {
  // sodium_init is idempotent and thread-safe; randombytes needs it once.
  static const int ready = sodium_init();
  (void)ready;
  randombytes_buf(out, n);
}

}  // namespace

SecretBuffer vault_derive_kek(std::string_view password, std::span<const std::uint8_t> salt) {
  if (salt.size() < kSaltSize) throw AppError(ErrorKind::Crypto, "salt 过短");
  SecretBuffer kek(kKeySize);
  int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKib, kArgonLanes, password.data(), password.size(),
                             salt.data(), salt.size(), kek.data(), kek.size());
  if (rc != ARGON2_OK) {
    kek.wipe();
    throw AppError(ErrorKind::Crypto, std::string("argon2 派生失败: ") + argon2_error_message(rc));
  }
  return kek;
}

// The salt is owned by the coroutine frame, but the password is a reference that the caller must
// keep alive until the result arrives.
awaitable<SecretBuffer> vault_derive_kek_async(const SecretBuffer& password, std::vector<std::uint8_t> salt) {
  // The permit is a local, so it is given back only after the offloaded derivation has finished or
  // thrown.
  auto permit = co_await derivation_gate().acquire();
  co_return co_await offload([&] { return vault_derive_kek(password.view(), salt); });
}

SecretBuffer vault_new_dek() {
  SecretBuffer dek(kKeySize);
  random_fill(dek.data(), dek.size());
  return dek;
}

std::vector<std::uint8_t> vault_new_salt() {
  std::vector<std::uint8_t> salt(kSaltSize, 0);
  random_fill(salt.data(), salt.size());
  return salt;
}

std::vector<std::uint8_t> vault_seal_envelope(const SecretBuffer& kek, const SecretBuffer& dek) {
  // libsodium takes the key as a bare pointer and reads 32 bytes, so a shorter buffer has to be
  // refused here.
  if (kek.size() != kKeySize || dek.size() != kKeySize) throw AppError(ErrorKind::Crypto, "DEK 信封加密失败");
  std::vector<std::uint8_t> env(kEnvelopeSize);
  // The random nonce is written straight into its final place and then passed to the cipher from
  // there; using one twice under the same KEK would break the encryption.
  random_fill(env.data(), kEnvelopeNonceSize);
  unsigned long long out_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(env.data() + kEnvelopeNonceSize, &out_len, dek.data(), dek.size(),
                                                nullptr, 0, nullptr, env.data(), kek.data()) != 0 ||
      out_len != kKeySize + kEnvelopeTagSize) {
    throw AppError(ErrorKind::Crypto, "DEK 信封加密失败");
  }
  return env;
}

SecretBuffer vault_open_envelope(const SecretBuffer& kek, std::span<const std::uint8_t> envelope) {
  // This also protects the subtractions below, which would wrap around for fewer than 28 bytes.
  if (envelope.size() < kEnvelopeNonceSize + kEnvelopeTagSize) throw AppError(ErrorKind::Decrypt, "DEK 信封长度不合法");
  if (kek.size() != kKeySize) throw AppError(ErrorKind::BadMasterPassword);
  const std::size_t cipher_len = envelope.size() - kEnvelopeNonceSize;
  // A regular 60-byte envelope leaves 48 bytes of ciphertext with tag, hence 32 bytes of
  // plaintext.
  SecretBuffer plain(cipher_len - kEnvelopeTagSize);
  unsigned long long plain_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr,
                                                envelope.data() + kEnvelopeNonceSize, cipher_len, nullptr, 0,
                                                envelope.data(), kek.data()) != 0) {
    throw AppError(ErrorKind::BadMasterPassword);
  }
  // Tested after authentication, so an envelope of 50 bytes that opens correctly still fails here
  // with its 22-byte plaintext.
  if (plain_len != kKeySize) throw AppError(ErrorKind::Decrypt, "DEK 长度不合法");
  return plain;
}

}  // namespace pelorix::vault
