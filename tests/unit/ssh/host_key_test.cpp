// The host-key policy against a real sshd: which keys connect, which ask
// the user, and what the known-host table holds afterwards.
#include "connect_fixture.hpp"
#include "base/json.hpp"

namespace pelorix::ssh::test {
namespace {

class SshHostKeyTest : public SshPeerTest {
 protected:
  MemoryKnownHosts::Key row() const { return {"127.0.0.1", server_->port(), "ssh-ed25519"}; }
  static constexpr const char* kOld = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

  static SshConnectParams params_with(const SshConnectParams& base, bool accept) {
    auto p = params();
    p.auto_accept_unknown = base.auto_accept_unknown;
    p.accept_host_key = accept;
    return p;
  }

  void expect_pending(const AppError& e) {
    ASSERT_EQ(e.kind(), ErrorKind::HostKeyPending) << e.diagnostic();
    auto detail = error_to_rpc_body(e)["detail"];
    EXPECT_EQ(detail["host"], "127.0.0.1");
    EXPECT_EQ(detail["port"], server().port());
    EXPECT_EQ(detail["keyType"], "ssh-ed25519");
    EXPECT_EQ(detail["fingerprint"], server().host_key_fingerprint());
  }
};

TEST_F(SshHostKeyTest, PolicyOverStoredKeysAndChoices) {
  enum Stored { None, Same, Changed, OtherType };
  enum After { NoRow, Real, Old };
  const struct {
    const char* what;
    Stored stored;
    bool accept;
    bool auto_unknown;
    bool connects;
    After after;
  } cases[] = {
      {"unknown, not confirmed", None, false, false, false, NoRow},
      {"unknown, confirmed", None, true, false, true, Real},
      {"unknown, auto-accepted", None, false, true, true, Real},
      {"known", Same, false, false, true, Real},
      {"known, confirmed anyway", Same, true, false, true, Real},
      {"changed, not confirmed", Changed, false, false, false, Old},
      {"changed, auto-accept does not cover it", Changed, false, true, false, Old},
      {"changed, confirmed", Changed, true, false, true, Real},
      {"only a key of another type stored", OtherType, false, false, false, NoRow},
  };
  const std::string real = server().host_key_fingerprint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    known_ = std::make_shared<MemoryKnownHosts>();
    if (c.stored == Same) known_->rows[row()] = real;
    if (c.stored == Changed) known_->rows[row()] = kOld;
    if (c.stored == OtherType) known_->rows[{"127.0.0.1", server().port(), "ssh-rsa"}] = kOld;
    auto p = params();
    p.accept_host_key = c.accept;
    p.auto_accept_unknown = c.auto_unknown;
    if (c.connects) {
      auto t = connect(std::move(p));
      EXPECT_TRUE(t->is_alive());
    } else {
      expect_pending(connect_error(std::move(p)));
    }
    auto it = known_->rows.find(row());
    switch (c.after) {
      case NoRow:
        EXPECT_EQ(it, known_->rows.end());
        break;
      case Real:
      case Old:
        ASSERT_NE(it, known_->rows.end());
        EXPECT_EQ(it->second, c.after == Real ? real : std::string(kOld));
        break;
    }
    if (c.stored == Same) {
      EXPECT_EQ(known_->upserts, 0);
    }
  }
}

TEST_F(SshHostKeyTest, ConfirmationCoversOnlyTheKeyShown) {
  // First the user is shown the server's key, then confirms it.
  auto p = params();
  p.auto_accept_unknown = false;
  expect_pending(connect_error(params_with(p, false)));
  connect(params_with(p, true));
  EXPECT_EQ(known_->rows.at(row()), server().host_key_fingerprint());

  // The user was shown another key than the server presents by the time
  // they confirm: they are asked again and nothing is stored.
  known_ = std::make_shared<MemoryKnownHosts>();
  shown_.remember({"127.0.0.1", server().port(), "ssh-ed25519", kOld});
  expect_pending(connect_error(params_with(p, true)));
  EXPECT_TRUE(known_->rows.empty());
  // Confirming what they were shown this time connects and stores it.
  connect(params_with(p, true));
  EXPECT_EQ(known_->rows.at(row()), server().host_key_fingerprint());
}

TEST_F(SshHostKeyTest, OtherFailuresAreNotHostKeyQuestions) {
  // A wrong password on a known server is a rejection, not a key question.
  known_->rows[row()] = server().host_key_fingerprint();
  auto p = params(PasswordAuth{SecretBuffer(std::string_view("wrong"))});
  p.auto_accept_unknown = false;
  auto e = connect_error(std::move(p));
  EXPECT_EQ(e.kind(), ErrorKind::Ssh);
  EXPECT_EQ(e.text(), std::string("认证失败：用户 ") + kUser + " 被拒绝");

  // A known-host table that cannot be read fails the connection with its error.
  known_->fail_find = true;
  auto db = connect_error(params());
  EXPECT_EQ(db.kind(), ErrorKind::Db);
}

}  // namespace
}  // namespace pelorix::ssh::test
