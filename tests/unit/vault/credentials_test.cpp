// Credential rows and the operations over them: what is stored, what a
// reveal or list shows, and the update and upsert faults that would lose or
// resurrect rows.
#include <gtest/gtest.h>

#include "vault/credentials.hpp"
#include "vault/master_password.hpp"
#include "vault_fixture.hpp"

namespace pelorix::vault {
namespace {

using testing::kPassword;
using testing::run;
using testing::run_error;

class Credentials : public testing::VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    run(vault_init_master(vault(), kPassword));
  }
  CredentialRow row(const std::string& id) {
    return pool().with([&](store::Connection& c) { return store_get_credential(c, id); });
  }
  std::string set(SetCredentialArgs args) { return run(vault_set_credential(vault(), args, CallEntry::Local)); }
  CredentialReveal reveal(const std::string& id) { return run(vault_reveal_credential(vault(), id)); }
  void update(UpdateCredentialArgs args) { run(credential_update(vault(), args, CallEntry::Local)); }
};

TEST_F(Credentials, UpsertKeepsCreatedAtAndInsertsUnknownIds) {
  auto id = set({"01HUNKNOWNID0000000000000A", "first", "password", "pw1", {}, {}});
  EXPECT_EQ(id, "01HUNKNOWNID0000000000000A");
  const auto before = row(id);
  exec("UPDATE credential SET created_at = 1, updated_at = 1");
  set({id, "second", "api_key", "pw2", {}, {}});
  const auto after = row(id);
  EXPECT_EQ(after.created_at, 1);
  EXPECT_GT(after.updated_at, 1);
  EXPECT_EQ(after.kind, "api_key");
  EXPECT_EQ(after.cipher, "xchacha20poly1305-v1");
  EXPECT_EQ(after.kek_hint, "master:0");
  EXPECT_NE(after.nonce, before.nonce);
  EXPECT_EQ(reveal(id).value, "pw2");
}

TEST_F(Credentials, UpdateNeverResurrectsADeletedRow) {
  auto id = set({{}, "n", "password", "pw", {}, {}});
  const auto stale = row(id);
  run(vault_delete_credential(vault(), id));
  // The row read before the delete is written back by id: it must stay gone.
  auto err = pool().with([&](store::Connection& c) {
    try {
      store_update_credential(c, id, {stale.name, stale.kind, stale.nonce, stale.blob, stale.kek_hint, id});
    } catch (const AppError& e) {
      return e;
    }
    return AppError(ErrorKind::Internal, "no error");
  });
  EXPECT_EQ(err.kind(), ErrorKind::NotFound);
  EXPECT_EQ(err.text(), "凭据 " + id);
  EXPECT_EQ(run_error(credential_update(vault(), {id, "x", {}, {}, {}}, CallEntry::Local)).text(), "凭据 " + id);
  EXPECT_TRUE(run(vault_list_credentials(vault())).empty());
}

TEST_F(Credentials, RevealShowsEachFormOfSecret) {
  const std::string pem = "-----BEGIN KEY-----\nAAAA\n-----END KEY-----\n";
  auto saved = run(credential_save(vault(), "raw", "private_key", SecretBuffer(std::string_view(pem)), CallEntry::Local));
  auto file = set({{}, "file", "private_key", " /keys/id_ed25519\n", "file", " pp "});
  auto plain = set({{}, "pw", "password", "  spaced  ", "file", "pp"});

  auto r = reveal(saved);
  EXPECT_EQ(to_json(r), (json{{"kind", "private_key"}, {"value", pem}, {"source", "inline"}, {"refPath", nullptr},
                             {"passphrase", nullptr}}));
  r = reveal(file);
  EXPECT_EQ(to_json(r), (json{{"kind", "private_key"}, {"value", ""}, {"source", "file"},
                             {"refPath", "/keys/id_ed25519"}, {"passphrase", "pp"}}));
  r = reveal(plain);
  EXPECT_EQ(to_json(r), (json{{"kind", "password"}, {"value", "  spaced  "}, {"source", nullptr},
                             {"refPath", nullptr}, {"passphrase", nullptr}}));

  vault_lock(vault());
  EXPECT_EQ(run_error(vault_reveal_credential(vault(), "missing")).kind(), ErrorKind::NotFound)
      << "a missing id is reported before the lock";
  EXPECT_EQ(run_error(vault_reveal_credential(vault(), plain)).kind(), ErrorKind::VaultLocked);
}

TEST_F(Credentials, UpdateRules) {
  auto key = set({{}, "key", "private_key", "KEYTEXT", {}, "old"});
  auto file = set({{}, "file", "private_key", "/k/a", "file", {}});
  auto pw = set({{}, "pw", "password", "secret", {}, {}});
  const auto pw_row = row(pw);

  update({pw, "\u3000  ", {}, {}, "ignored"});
  EXPECT_EQ(row(pw).name, "pw") << "a blank name keeps the old one";
  EXPECT_EQ(row(pw).blob, pw_row.blob) << "a passphrase alone changes nothing on a password";
  update({pw, "  renamed ", {}, {}, {}});
  EXPECT_EQ(row(pw).name, "renamed");

  update({key, {}, "", {}, "  "});
  EXPECT_EQ(reveal(key).value, "KEYTEXT");
  EXPECT_EQ(reveal(key).passphrase, std::nullopt) << "a blank passphrase removes it";

  update({file, {}, "/k/b\n", {}, {}});
  EXPECT_EQ(reveal(file).ref_path, "/k/b") << "a new secret on a file record stays a path";
  update({file, {}, "INLINE", "inline", "new"});
  auto r = reveal(file);
  EXPECT_EQ(r.value, "INLINE");
  EXPECT_EQ(r.source, "inline");
  EXPECT_EQ(r.passphrase, "new");

  vault_lock(vault());
  EXPECT_EQ(run_error(credential_update(vault(), {pw, {}, "new", {}, {}}, CallEntry::Local)).kind(), ErrorKind::VaultLocked);
  update({pw, "locked rename", {}, {}, {}});
  run(vault_unlock(vault(), kPassword));
  EXPECT_EQ(row(pw).name, "locked rename");
  EXPECT_EQ(reveal(pw).value, "secret");
}

TEST_F(Credentials, ListShowsUsersAndKeyDetailsOnlyWhileUnlocked) {
  auto key = set({{}, "b-key", "private_key", "/k", "file", "pp"});
  auto pw = set({{}, "A-pw", "password", "x", {}, {}});
  exec("INSERT INTO asset(id, kind, name, cred_id, sort, created_at, updated_at, deleted_at) VALUES"
       "('a1','ssh','zeta','" + key + "',0,0,0,NULL),"
       "('a2','ssh','alpha','" + key + "',1,0,0,NULL),"
       "('a3','ssh','beta','" + key + "',0,0,0,NULL),"
       "('a4','ssh','gone','" + key + "',0,0,0,5)");

  auto list = run(vault_list_credentials(vault()));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, pw) << "upper case sorts first";
  auto j = to_json(list[1]);
  EXPECT_EQ(j["usedBy"], (json{{{"id", "a3"}, {"kind", "ssh"}, {"name", "beta"}},
                               {{"id", "a1"}, {"kind", "ssh"}, {"name", "zeta"}},
                               {{"id", "a2"}, {"kind", "ssh"}, {"name", "alpha"}}}));
  EXPECT_EQ(j["source"], "file");
  EXPECT_EQ(j["refPath"], "/k");
  EXPECT_EQ(j["hasPassphrase"], true);

  vault_lock(vault());
  j = to_json(run(vault_list_credentials(vault()))[1]);
  EXPECT_EQ(j["source"], nullptr);
  EXPECT_EQ(j["refPath"], nullptr);
  EXPECT_EQ(j["hasPassphrase"], false);
  EXPECT_EQ(j["usedBy"].size(), 3u);

  run(vault_delete_credential(vault(), key));
  auto cred = pool().with([](store::Connection& c) {
    auto st = c.prepare("SELECT COUNT(*) FROM asset WHERE cred_id IS NOT NULL");
    st.step();
    return st.int64(0);
  });
  EXPECT_EQ(cred, 0) << "deleting a credential unbinds every asset, tombstones included";
}

TEST_F(Credentials, DecryptedTextReplacesInvalidUtf8) {
  const std::uint8_t raw[] = {'a', 0xFF, 'b', 0xE2, 0x82, 'c'};
  auto sealed = run(vault_seal_secret(vault(), std::string_view(reinterpret_cast<const char*>(raw), sizeof raw)));
  CredentialRow r;
  r.nonce = sealed.nonce;
  r.blob = sealed.blob;
  EXPECT_EQ(vault_decrypt_credential(vault_current_dek(vault()), r).view(), "a\uFFFDb\uFFFDc");
}

}  // namespace
}  // namespace pelorix::vault
