// Authentication against a real sshd: every method and every key form,
// and the texts of each way it can fail.
#include <cstdlib>

#include "connect_fixture.hpp"

namespace pelorix::ssh::test {
namespace {

// A null pointer means no passphrase at all and becomes an absent optional, so the key cases can
// tell "none given" from "wrong one given".
std::optional<SecretBuffer> secret(const char* s) {
  if (!s) return std::nullopt;
  return SecretBuffer(std::string_view(s));
}

// Hands over only the path, so a key that cannot be used fails with the loading text; key_text
// passes the contents and fails with the parsing text instead.
SshAuth key_path(const std::string& name, const char* passphrase = nullptr) {
  return KeyFileAuth{secret(passphrase), key_file(name)};
}

SshAuth key_text(const std::string& text, const char* passphrase = nullptr) {
  return KeyTextAuth{secret(passphrase), SecretBuffer(text)};
}

class SshAuthTest : public SshPeerTest {};

// Takes the path of the private key and reads the .pub beside it. ssh-keygen prints a line such as
// "256 SHA256:abc me (ED25519)", from which this cuts "SHA256:abc", up to the next space. Without
// that marker substr throws, which fails the test.
std::string fingerprint_of(const std::string& key) {
  auto out = sh_out("ssh-keygen -l -E sha256 -f " + key + ".pub");
  auto start = out.find("SHA256:");
  return out.substr(start, out.find(' ', start) - start);
}

TEST_F(SshAuthTest, EachMethodAndKeyForm) {
  // Every key the cases use is authorized except "other". A wrong passphrase therefore has to fail
  // on the key itself, since the server would have accepted it.
  for (const char* name : {"ed25519", "rsa-pem", "rsa-pkcs8", "ecdsa-pem", "ed25519-enc", "rsa-pem-enc", "rsa-pkcs8-enc",
                           "ppk2-rsa-enc", "ppk3-ed25519", "ppk3-ecdsa-enc"})
    server().authorize(key_file(name) + ".pub");
  const char* pass = kKeyPassphrase;
  // Shared by the wrong password and the unknown key: both reach the server and are refused there.
  const std::string rejected = std::string("认证失败：用户 ") + kUser + " 被拒绝";

  struct Case {
    const char* what;
    SshAuth auth;
    std::string error_prefix;  // empty: must connect
  };
  std::vector<Case> cases;
  cases.push_back({"password", PasswordAuth{SecretBuffer(std::string_view(kPassword))}, ""});
  cases.push_back({"wrong password", PasswordAuth{SecretBuffer(std::string_view("nope"))}, rejected});
  cases.push_back({"OpenSSH key", key_path("ed25519"), ""});
  cases.push_back({"PKCS#1 PEM key", key_path("rsa-pem"), ""});
  cases.push_back({"PKCS#8 key", key_path("rsa-pkcs8"), ""});
  cases.push_back({"SEC1 EC key", key_path("ecdsa-pem"), ""});
  cases.push_back({"encrypted OpenSSH key", key_path("ed25519-enc", pass), ""});
  cases.push_back({"encrypted PKCS#1 key", key_path("rsa-pem-enc", pass), ""});
  cases.push_back({"encrypted PKCS#8 key", key_path("rsa-pkcs8-enc", pass), ""});
  cases.push_back({"PuTTY v2, encrypted", key_path("ppk2-rsa-enc", pass), ""});
  cases.push_back({"PuTTY v3", key_path("ppk3-ed25519"), ""});
  cases.push_back({"PuTTY v3, Argon2", key_path("ppk3-ecdsa-enc", pass), ""});
  cases.push_back({"key text", key_text(read_file(key_file("ed25519"))), ""});
  cases.push_back({"PuTTY key text", key_text(read_file(key_file("ppk3-ecdsa-enc")), pass), ""});
  // The prefixes from here on end in a colon and a space: only the fixed part is compared, and the
  // detail after it may vary.
  cases.push_back({"encrypted key without passphrase", key_path("ed25519-enc"), "私钥加载失败: "});
  cases.push_back({"wrong passphrase", key_path("rsa-pkcs8-enc", "wrong"), "私钥加载失败: "});
  cases.push_back({"PuTTY key, wrong passphrase", key_path("ppk3-ecdsa-enc", "wrong"), "私钥加载失败: "});
  cases.push_back({"encrypted key text without passphrase", key_text(read_file(key_file("rsa-pem-enc"))), "私钥解析失败: "});
  cases.push_back({"missing key file", KeyFileAuth{std::nullopt, "/nonexistent/id"}, "私钥加载失败: "});
  cases.push_back({"text that is no key", key_text("hello"), "私钥解析失败: "});
  // This key loads without trouble, so the refusal must come from the server.
  cases.push_back({"key the server does not know", key_path("other"), rejected});

  // Not const, because each case's auth is moved into params and can be used only once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error_prefix.empty()) {
      auto t = connect(params(std::move(c.auth)));
      EXPECT_TRUE(t->is_alive());
      run_async<bool>([&]() -> awaitable<bool> {
        co_await t->disconnect();
        co_return true;
      });
    } else {
      auto e = connect_error(params(std::move(c.auth)));
      // Local key failures and server refusals share this kind; only the text tells them apart.
      EXPECT_EQ(e.kind(), ErrorKind::Ssh);
      EXPECT_TRUE(e.text().starts_with(c.error_prefix)) << e.text();
    }
  }
}

TEST_F(SshAuthTest, AgentIdentitiesInOrderAndItsFailures) {
  server().authorize(key_file("ed25519") + ".pub");
  server().authorize(key_file("rsa-pem") + ".pub");
  SshAgent agent;
  const std::string rejected = std::string("认证失败：用户 ") + kUser + " 被拒绝";
  const struct {
    const char* what;
    std::vector<std::string> keys;
    // Handed to agent.load; true only where the agent must refuse to sign.
    bool confirm;
    std::optional<std::string> sock;  // SSH_AUTH_SOCK; absent: unset
    std::string error_prefix;         // empty: must connect
  } cases[] = {
      {"second of three accepted", {key_file("other"), key_file("ed25519"), key_file("rsa-pem")}, false, agent.socket(), ""},
      {"every identity rejected", {key_file("other")}, false, agent.socket(), rejected},
      {"empty agent", {}, false, agent.socket(), "Agent 无可用身份"},
      {"agent refuses to sign", {key_file("ed25519")}, true, agent.socket(), "Agent 认证失败: "},
      {"no agent socket", {}, false, agent.socket() + ".gone", "SSH Agent 不可用: "},
      {"SSH_AUTH_SOCK unset", {}, false, std::nullopt, "SSH Agent 不可用: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One agent serves all the cases, so they count on load replacing the earlier keys: "empty
    // agent" comes after cases that loaded some.
    agent.load(c.keys, c.confirm);
    // The variable belongs to the whole process, so it must be set before connecting and is
    // cleared after the loop.
    if (c.sock) ::setenv("SSH_AUTH_SOCK", c.sock->c_str(), 1);
    else ::unsetenv("SSH_AUTH_SOCK");
    if (c.error_prefix.empty()) {
      // The log keeps growing across connections. If it held 4000 bytes before and 5200 after,
      // only the last 1200 are searched.
      const auto log_start = read_file(server().dir() + "/sshd.log").size();
      auto t = connect(params(AgentAuth{}));
      EXPECT_TRUE(t->is_alive());
      // Offered in the agent's order, stopping at the accepted one.
      auto log = read_file(server().dir() + "/sshd.log").substr(log_start);
      EXPECT_NE(log.find(fingerprint_of(key_file("ed25519"))), std::string::npos) << log;
      // rsa-pem is authorized too, so its absence shows that offering stopped at ed25519. Both
      // names are fixed here: a new succeeding case needs the same keys in this order.
      EXPECT_EQ(log.find(fingerprint_of(key_file("rsa-pem"))), std::string::npos) << log;
    } else {
      auto e = connect_error(params(AgentAuth{}));
      EXPECT_EQ(e.kind(), ErrorKind::Ssh);
      EXPECT_TRUE(e.text().starts_with(c.error_prefix)) << e.text();
    }
  }
  ::unsetenv("SSH_AUTH_SOCK");
}

}  // namespace
}  // namespace pelorix::ssh::test
