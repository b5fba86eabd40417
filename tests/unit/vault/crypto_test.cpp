// Key derivation, envelope and secret cipher: the byte formats that must
// stay readable across builds and the errors that tell faults apart.
#include <gtest/gtest.h>

#include <sodium.h>

#include "base/error.hpp"
#include "vault/keys.hpp"
#include "vault/secret_cipher.hpp"

namespace pelorix::vault {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string hex(const std::uint8_t* p, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

template <class F>
AppError catch_app_error(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no AppError thrown";
  return AppError(ErrorKind::Internal, "none");
}

TEST(KeyDerivation, MatchesKnownAnswer) {
  std::vector<std::uint8_t> salt(16);
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<std::uint8_t>(i);
  auto kek = vault_derive_kek("password123", salt);
  EXPECT_EQ(hex(kek.data(), kek.size()), "cdd8f387cf0f41d1c2e9ab67711a23010b568b0b772b34a09a464e612f6baf03");
}

TEST(KeyDerivation, RefusesShortSaltWithoutDeriving) {
  auto err = catch_app_error([] { vault_derive_kek("password123", std::vector<std::uint8_t>(15, 1)); });
  EXPECT_EQ(err.kind(), ErrorKind::Crypto);
  EXPECT_EQ(err.text(), "salt 过短");
}

class EnvelopeTest : public ::testing::Test {
 protected:
  SecretBuffer kek = vault_new_dek();  // any 32 random bytes serve as a KEK here
  SecretBuffer dek = vault_new_dek();
};

TEST_F(EnvelopeTest, SealsToSixtyBytesThatOpenToTheSameKey) {
  auto env = vault_seal_envelope(kek, dek);
  ASSERT_EQ(env.size(), 60u);
  EXPECT_TRUE(vault_open_envelope(kek, env).equals(dek));
  EXPECT_NE(vault_seal_envelope(kek, dek), env) << "each sealing draws a new nonce";
}

TEST_F(EnvelopeTest, OpenErrorsTellLengthFromAuthentication) {
  auto env = vault_seal_envelope(kek, dek);
  auto tampered_at = [&](std::size_t i) {
    auto e = env;
    e[i] ^= 0x01;
    return e;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> envelope;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"27 bytes", std::vector<std::uint8_t>(27), ErrorKind::Decrypt, "DEK 信封长度不合法"},
      {"empty", {}, ErrorKind::Decrypt, "DEK 信封长度不合法"},
      {"28 bytes passes the length test", std::vector<std::uint8_t>(28), ErrorKind::BadMasterPassword, ""},
      {"nonce byte flipped", tampered_at(0), ErrorKind::BadMasterPassword, ""},
      {"cipher byte flipped", tampered_at(20), ErrorKind::BadMasterPassword, ""},
      {"tag byte flipped", tampered_at(59), ErrorKind::BadMasterPassword, ""},
      {"truncated", {env.begin(), env.end() - 1}, ErrorKind::BadMasterPassword, ""},
  };
  for (const auto& c : cases) {
    auto err = catch_app_error([&] { vault_open_envelope(kek, c.envelope); });
    EXPECT_EQ(err.kind(), c.kind) << c.what;
    EXPECT_EQ(err.text(), c.text) << c.what;
  }
  auto other = vault_new_dek();
  EXPECT_EQ(catch_app_error([&] { vault_open_envelope(other, env); }).kind(), ErrorKind::BadMasterPassword);
}

TEST_F(EnvelopeTest, AuthenticEnvelopeOfWrongKeyLengthIsRejected) {
  // A well-formed AEAD output around 31 bytes must not become a short DEK.
  std::vector<std::uint8_t> env(12 + 31 + 16);
  randombytes_buf(env.data(), 12);
  SecretBuffer short_key(31);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(env.data() + 12, &len, short_key.data(), 31, nullptr, 0, nullptr,
                                            env.data(), kek.data());
  auto err = catch_app_error([&] { vault_open_envelope(kek, env); });
  EXPECT_EQ(err.kind(), ErrorKind::Decrypt);
  EXPECT_EQ(err.text(), "DEK 长度不合法");
}

TEST(SecretCipher, RoundTripsAndNeverReusesANonce) {
  auto dek = vault_new_dek();
  for (std::string_view text : {"", "hunter2", "多字节 秘密\n"}) {
    auto a = vault_encrypt_secret(dek, bytes(text));
    EXPECT_EQ(a.nonce.size(), 24u);
    EXPECT_EQ(a.blob.size(), text.size() + 16);
    EXPECT_EQ(vault_decrypt_secret(dek, a.nonce, a.blob).view(), text);
    auto b = vault_encrypt_secret(dek, bytes(text));
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.blob, b.blob);
  }
}

TEST(SecretCipher, DecryptErrors) {
  auto dek = vault_new_dek();
  auto sealed = vault_encrypt_secret(dek, bytes("s3cret"));
  auto flip = [](std::vector<std::uint8_t> v, std::size_t i) {
    v[i] ^= 0x80;
    return v;
  };
  const std::string bad = "凭据解密失败（DEK 不匹配或数据损坏）";
  struct Case {
    const char* what;
    SecretBuffer key;
    std::vector<std::uint8_t> nonce, blob;
    std::string text;
  } cases[] = {
      {"12-byte nonce, intact blob", dek, {sealed.nonce.begin(), sealed.nonce.begin() + 12}, sealed.blob,
       "nonce 长度不合法"},
      {"blob bit flipped", dek, sealed.nonce, flip(sealed.blob, 0), bad},
      {"nonce bit flipped", dek, flip(sealed.nonce, 23), sealed.blob, bad},
      {"another DEK", vault_new_dek(), sealed.nonce, sealed.blob, bad},
      {"15-byte blob", dek, sealed.nonce, std::vector<std::uint8_t>(15), bad},
  };
  for (const auto& c : cases) {
    auto err = catch_app_error([&] { vault_decrypt_secret(c.key, c.nonce, c.blob); });
    EXPECT_EQ(err.kind(), ErrorKind::Decrypt) << c.what;
    EXPECT_EQ(err.text(), c.text) << c.what;
  }
}

}  // namespace
}  // namespace pelorix::vault
