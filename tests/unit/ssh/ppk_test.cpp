// PuTTY key files read by our own reader must give exactly the key that
// puttygen itself exports in OpenSSH form.
#include <gtest/gtest.h>

#include "peers.hpp"
#include "transport/ssh/ppk.hpp"
#include "transport/ssh/private_key.hpp"

namespace pelorix::ssh {
namespace {

using test::key_file;
using test::read_file;

// A null pointer becomes no passphrase at all, which is not the same as an empty one. It lets the
// case tables hold plain C strings, with nullptr for a key read without a passphrase.
std::optional<SecretBuffer> pass(const char* p) {
  if (!p) return std::nullopt;
  return SecretBuffer(std::string_view(p));
}

TEST(PuttyKey, DecodesToTheSameKeyPuttygenExports) {
  const struct {
    const char* name;
    const char* passphrase;
  } cases[] = {
      {"ppk2-rsa-enc", test::kKeyPassphrase},
      {"ppk3-ed25519", nullptr},
      {"ppk3-ecdsa-enc", test::kKeyPassphrase},
      {"ppk3-rsa-enc", test::kKeyPassphrase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = key_file(c.name);
    auto ours = decode_private_key(SecretBuffer(read_file(path)), pass(c.passphrase));
    // The reference sits beside the key under the same name plus ".openssh". It is opened with no
    // passphrase, so it must be stored unencrypted even where the .ppk is encrypted.
    auto theirs = decode_private_key(SecretBuffer(read_file(path + ".openssh")), std::nullopt);
    // The private comparison covers the secret parts too; equal public halves alone would not give
    // 0.
    EXPECT_EQ(ssh_key_cmp(ours.get(), theirs.get(), SSH_KEY_CMP_PRIVATE), 0);
  }
}

TEST(PuttyKey, RefusesWrongOrMissingPassphraseAndDamage) {
  const std::string good = read_file(key_file("ppk3-ecdsa-enc"));
  std::string flipped = good;
  // "Private-MAC: " is 13 characters long, so this is the index of the first MAC digit.
  auto mac = flipped.find("Private-MAC: ") + 13;
  // The new digit must differ from the old one and still be hex, so that the MAC comparison fails
  // and not the parsing: '0' becomes '1', anything else becomes '0'.
  flipped[mac] = flipped[mac] == '0' ? '1' : '0';
  const std::string plain = read_file(key_file("ppk3-ed25519"));
  std::string comment_changed = plain;
  // Skips the 9 characters of "Comment: " and overwrites one character, so the length stays the
  // same.
  comment_changed.replace(comment_changed.find("Comment: ") + 9, 1, "X");

  const struct {
    const char* what;
    std::string text;
    const char* passphrase;
    const char* error_part;
  } cases[] = {
      {"wrong passphrase", good, "not-it", "MAC"},
      {"no passphrase", good, nullptr, "口令"},
      {"damaged MAC", flipped, test::kKeyPassphrase, "MAC"},
      {"edited comment (covered by the MAC)", comment_changed, nullptr, "MAC"},
      {"unknown version", "PuTTY-User-Key-File-9: ssh-ed25519\n", nullptr, "版本"},
      {"truncated", good.substr(0, good.find("Private-Lines")), test::kKeyPassphrase, "Private-MAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      ppk_to_openssh(c.text, pass(c.passphrase));
      ADD_FAILURE() << "accepted";
    } catch (const KeyError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace pelorix::ssh
