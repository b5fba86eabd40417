// Which key-file texts an export lets leave the server.
#include <fstream>

#include <gtest/gtest.h>

#include "store/test_db.hpp"
#include "sync/key_text.hpp"

namespace pelorix::sync {
namespace {

TEST(PrivateKeyText, OnlyPrivateKeyHeadersPass) {
  struct Case {
    std::string text;
    bool key;
  };
  const Case cases[] = {
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----\n", true},
      {"-----BEGIN RSA PRIVATE KEY-----\r\nMIIE\r\n", true},
      {"-----BEGIN PRIVATE KEY-----", true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----  \nx", true},
      {"\xEF\xBB\xBF  \n\t-----BEGIN EC PRIVATE KEY-----\n", true},  // BOM and leading blanks
      {"PuTTY-User-Key-File-2: ssh-rsa\nEncryption: none\n", true},
      {"PuTTY-User-Key-File-3: ssh-ed25519\n", true},
      {"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: x\n", true},
      {"-----BEGIN PUBLIC KEY-----\nMIIB\n", false},
      {"-----BEGIN CERTIFICATE-----\n", false},
      {"ssh-ed25519 AAAAC3Nza user@host\n", false},
      {"PuTTY-User-Key-File-1: ssh-rsa\n", false},
      {"root:$6$salt$hash:19000:0:99999:7:::\n", false},     // /etc/shadow
      {"PATH=/usr/bin\n-----BEGIN RSA PRIVATE KEY-----\n", false},  // the header must come first
      {"-----BEGIN PRIVATE KEY", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_private_key(c.text), c.key) << c.text;
}

TEST(PrivateKeyText, ReadRefusesReadableFilesThatHoldNoKey) {
  testing::TempDir tmp;
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(tmp / name) << text;
    return (tmp / name).string();
  };
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_EQ(read_private_key_file(write("id", key), tmp.path()), key);
  EXPECT_EQ(testing::error_of([&] { read_private_key_file(write("notes", "hello\n"), tmp.path()); }),
            "bad_param: 参数错误: 文件内容不像私钥");
  // The shared reader's own refusals come first.
  EXPECT_EQ(testing::error_of([&] { read_private_key_file("/proc/self/environ", tmp.path()); }),
            "bad_param: 参数错误: 不能读取 /proc、/sys、/dev 下的文件");
}

}  // namespace
}  // namespace pelorix::sync
