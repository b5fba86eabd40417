// The vault's life on a real store: initialise, lock, unlock, change the
// password, restart with a root key, and the faults that would lose every
// stored credential (half-written key settings, a new key sealed over old
// ciphertexts).
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "vault/credentials.hpp"
#include "vault/master_password.hpp"
#include "vault/os_protected.hpp"
#include "vault_fixture.hpp"

namespace pelorix::vault {
namespace {

using testing::kOtherPassword;
using testing::kPassword;
using testing::run;
using testing::run_error;

class VaultFlow : public testing::VaultTest {
 protected:
  std::string save(std::string_view secret) {
    return run(credential_save(vault(), "db", "password", SecretBuffer(secret), CallEntry::Local));
  }
  std::string reveal(const std::string& id) { return run(vault_reveal_credential(vault(), id)).value; }
  // A credential row under some key this vault never had.
  void insert_foreign_row() {
    pool().with([](store::Connection& c) {
      store_upsert_credential(c, {"old", "password", std::vector<std::uint8_t>(24), std::vector<std::uint8_t>(20),
                                  "master:0", std::nullopt});
    });
  }
};

TEST_F(VaultFlow, MasterPasswordLifecycleKeepsCredentialsReadable) {
  EXPECT_EQ(to_json(vault_get_status(vault())),
            (json{{"initialized", false}, {"mode", "not_init"}, {"unlocked", false}, {"autoLockMinutes", 30}}));
  EXPECT_EQ(run_error(vault_unlock(vault(), kPassword)).text(), "凭据库不是主密码模式");

  run(vault_init_master(vault(), kPassword));
  auto st = vault_get_status(vault());
  EXPECT_TRUE(st.initialized && st.unlocked && st.mode == VaultMode::Master);
  EXPECT_EQ(setting("vault.mode"), "master");
  EXPECT_EQ(base64_decode(*setting("vault.master_salt")).size(), 16u);
  EXPECT_EQ(base64_decode(*setting("vault.dek_envelope")).size(), 60u);
  EXPECT_EQ(run_error(vault_init_master(vault(), SecretBuffer(std::string_view("short")))).kind(),
            ErrorKind::VaultAlreadyInit);

  auto id = save("s3cret");
  EXPECT_EQ(reveal(id), "s3cret");

  vault_lock(vault());
  EXPECT_FALSE(vault_get_status(vault()).unlocked);
  EXPECT_EQ(run_error(vault_reveal_credential(vault(), id)).kind(), ErrorKind::VaultLocked);
  EXPECT_EQ(run_error(vault_unlock(vault(), kOtherPassword)).kind(), ErrorKind::BadMasterPassword);

  // Changing the password while locked keeps it locked and the DEK the same.
  run(vault_change_password(vault(), kPassword, kOtherPassword));
  EXPECT_FALSE(vault_get_status(vault()).unlocked);
  EXPECT_EQ(run_error(vault_unlock(vault(), kPassword)).kind(), ErrorKind::BadMasterPassword);
  run(vault_unlock(vault(), kOtherPassword));
  EXPECT_EQ(reveal(id), "s3cret");

  // A restart with the root key unlocks; a wrong one leaves it locked.
  reload(&kOtherPassword);
  EXPECT_TRUE(vault_get_status(vault()).unlocked);
  EXPECT_EQ(reveal(id), "s3cret");
  reload(&kPassword);
  st = vault_get_status(vault());
  EXPECT_TRUE(st.initialized && !st.unlocked);
}

TEST_F(VaultFlow, PasswordLengthRulesCountBytes) {
  const SecretBuffer seven(std::string_view("abcdefg"));
  EXPECT_EQ(run_error(vault_init_master(vault(), seven)).text(), "主密码至少 8 位");
  EXPECT_EQ(run_error(vault_change_password(vault(), kPassword, seven)).text(), "主密码至少 8 位")
      << "the new length is checked before anything else";
  EXPECT_EQ(run_error(vault_change_password(vault(), kPassword, kOtherPassword)).kind(), ErrorKind::VaultNotInit);
  run(vault_init_master(vault(), SecretBuffer(std::string_view("密码箱"))));  // 9 bytes
  EXPECT_TRUE(vault_get_status(vault()).unlocked);
}

TEST_F(VaultFlow, RootKeyInitialisesAFreshStoreAndIgnoresShortKeys) {
  const SecretBuffer seven(std::string_view("1234567"));
  reload(&seven);
  EXPECT_FALSE(vault_get_status(vault()).initialized);
  EXPECT_FALSE(setting("vault.mode"));
  reload(&kPassword);
  EXPECT_TRUE(vault_get_status(vault()).unlocked);
  EXPECT_EQ(setting("vault.master_salt")->size(), 24u);
}

// A failing write in the middle of the key settings must leave all of them
// as they were, or the stored envelope no longer matches the stored salt.
TEST_F(VaultFlow, KeySettingsAreWrittenAllOrNothing) {
  const std::string fail_salt_writes =
      "CREATE TRIGGER t1 BEFORE INSERT ON setting WHEN NEW.key = 'vault.master_salt' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
      "CREATE TRIGGER t2 BEFORE UPDATE ON setting WHEN NEW.key = 'vault.master_salt' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;";
  exec(fail_salt_writes);
  EXPECT_EQ(run_error(vault_init_master(vault(), kPassword)).kind(), ErrorKind::Db);
  EXPECT_FALSE(setting("vault.mode"));
  EXPECT_FALSE(setting("vault.dek_envelope"));
  EXPECT_FALSE(vault_get_status(vault()).initialized);

  exec("DROP TRIGGER t1; DROP TRIGGER t2;");
  run(vault_init_master(vault(), kPassword));
  auto id = save("kept");
  const auto envelope = setting("vault.dek_envelope");
  exec(fail_salt_writes);
  EXPECT_EQ(run_error(vault_change_password(vault(), kPassword, kOtherPassword)).kind(), ErrorKind::Db);
  EXPECT_EQ(setting("vault.dek_envelope"), envelope);

  exec("DROP TRIGGER t1; DROP TRIGGER t2;");
  reload(&kPassword);
  EXPECT_EQ(reveal(id), "kept");
}

// Stored settings that read as "not initialised" while ciphertexts exist:
// initialising would seal a new DEK and orphan every row.
TEST_F(VaultFlow, NeverSealsANewKeyOverStoredCredentials) {
  struct Case {
    const char* mode;
    bool with_rows;
  } cases[] = {{"Master", true}, {"dpapi", true}, {"Master", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.with_rows ? " with rows" : " without rows"));
    if (&c != cases) {  // a fresh store for each case
      TearDown();
      SetUp();
    }
    put_setting("vault.mode", c.mode);
    put_setting("vault.dek_envelope", "b2xk");
    put_setting("vault.master_salt", "AAAAAAAAAAAAAAAAAAAAAA==");
    if (c.with_rows) insert_foreign_row();
    reload();
    ASSERT_FALSE(vault_get_status(vault()).initialized);

    if (c.with_rows) {
      auto err = run_error(vault_init_master(vault(), kPassword));
      EXPECT_EQ(err.kind(), ErrorKind::Crypto);
      EXPECT_EQ(err.text(), "凭据库的密钥信封已丢失，但库内仍有 1 条密文；重建密钥会让它们永远无法解密，已拒绝。");
      reload(&kPassword);  // the root key takes the same path
      EXPECT_FALSE(vault_get_status(vault()).initialized);
      EXPECT_EQ(setting("vault.mode"), c.mode);
      EXPECT_EQ(setting("vault.dek_envelope"), "b2xk");
    } else {
      run(vault_init_master(vault(), kPassword));
      EXPECT_EQ(setting("vault.mode"), "master");
    }
  }
}

TEST_F(VaultFlow, OsProtectedModeOnLinuxIsRecordedButStaysLocked) {
  auto err = run_error(vault_init_os_protected(vault()));
  EXPECT_EQ(err.kind(), ErrorKind::Unsupported);
  EXPECT_EQ(err.text(), "系统级免密保护仅支持 Windows / macOS");
  EXPECT_EQ(to_json(vault_get_status(vault())),
            (json{{"initialized", true}, {"mode", "dpapi"}, {"unlocked", false}, {"autoLockMinutes", 30}}));
  EXPECT_FALSE(setting("vault.dek_envelope"));
  EXPECT_EQ(run_error(vault_init_master(vault(), kPassword)).kind(), ErrorKind::VaultAlreadyInit);
  EXPECT_EQ(run_error(vault_unlock(vault(), kPassword)).text(), "凭据库不是主密码模式");
  EXPECT_EQ(run_error(credential_save(vault(), "n", "password", kPassword, CallEntry::Local)).kind(), ErrorKind::VaultLocked);

  // The next start reads it as not initialised, so master mode can take over.
  reload(&kPassword);
  EXPECT_TRUE(vault_get_status(vault()).unlocked);
  EXPECT_EQ(setting("vault.mode"), "master");
}

TEST_F(VaultFlow, SavingOnAFreshVaultFailsAndStoresNothing) {
  EXPECT_EQ(run_error(credential_save(vault(), "n", "password", kPassword, CallEntry::Local)).kind(), ErrorKind::Unsupported);
  EXPECT_TRUE(run(vault_list_credentials(vault())).empty());
  EXPECT_EQ(vault_get_status(vault()).mode, VaultMode::Dpapi);
}

TEST_F(VaultFlow, LoadReadsStoredSettingsLeniently) {
  put_setting("vault.mode", "master");
  put_setting("vault.master_salt", base64_encode(std::vector<std::uint8_t>(15, 7)));
  put_setting("vault.dek_envelope", base64_encode(std::vector<std::uint8_t>(60, 1)));
  put_setting("vault.autolock_ms", "+60000");
  reload();
  EXPECT_EQ(vault_get_status(vault()).auto_lock_minutes, 1u);
  EXPECT_EQ(run_error(vault_unlock(vault(), kPassword)).text(), "salt 过短");

  put_setting("vault.master_salt", "not base64!");
  reload();
  EXPECT_EQ(run_error(vault_unlock(vault(), kPassword)).kind(), ErrorKind::VaultNotInit);

  put_setting("vault.master_salt", base64_encode(std::vector<std::uint8_t>(16, 7)));
  put_setting("vault.dek_envelope", "%%%%");
  reload();
  EXPECT_EQ(run_error(vault_unlock(vault(), kPassword)).text().rfind("信封解码失败: ", 0), 0u);

  put_setting("vault.mode", "");
  reload();
  EXPECT_EQ(vault_get_status(vault()).mode, VaultMode::NotInit);
}

TEST(AutolockSetting, ParsesUnsignedDecimalOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> expected;
  } cases[] = {{"600000", 600000},  {"+600000", 600000}, {"59999", 59999},       {"0", 0},
               {"++1", std::nullopt}, {"-1", std::nullopt}, {" 600000", std::nullopt}, {"600000ms", std::nullopt},
               {"", std::nullopt},  {"+", std::nullopt},  {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_autolock_ms(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace pelorix::vault
