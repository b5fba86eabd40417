// Connection settings from an asset: options, the SSH authentication
// choice with its credential reads, and the WinRM user split.
#include <gtest/gtest.h>

#include <variant>

#include "base/error.hpp"
#include "session/connect_settings.hpp"
#include "session_fixture.hpp"
#include "vault/private_key_payload.hpp"

namespace pelorix::session {
namespace {

using testing::run;
using testing::run_error;

class ConnectSettingsTest : public testing::SessionTest {
 protected:
  // Options are parsed from the row's own JSON, so a test changes them by setting options_json.
  // accept is passed separately, as it belongs to one connection attempt and not to the asset.
  ssh::SshConnectParams ssh_params(const store::AssetRow& a, bool accept = false) {
    return run(ssh_params_from_asset(creds(), a, store::asset_parse_options(a.options_json), accept));
  }
  // For rows that must fail: run_error hands back the AppError, so tests can check its kind and
  // text.
  AppError ssh_error(const store::AssetRow& a) {
    return run_error(ssh_params_from_asset(creds(), a, store::asset_parse_options(a.options_json), false));
  }
  // Gives the row a host, so that a refusal in a test comes from the authentication part unless
  // the test clears the host. nullopt leaves the authentication kind unset.
  store::AssetRow ssh(std::optional<std::string> auth_kind) {
    auto a = asset("ssh");
    a.host = "10.0.0.9";
    a.auth_kind = std::move(auth_kind);
    return a;
  }
};

TEST(AssetOptions, ValuesOfTheWrongShapeCountAsAbsent) {
  auto opts = store::asset_parse_options(
      R"({"shell":"  /bin/zsh\u3000","cwd":"   ","n":-1,"f":1.5,"u":7,"b":"true","t":true,"encoding":"GBK"})");
  // Trimming covers the ideographic space U+3000 as well as ASCII blanks; text with nothing left
  // after it, like cwd, counts as absent.
  EXPECT_EQ(asset_option_text(opts, "shell"), "/bin/zsh");
  EXPECT_EQ(asset_option_text(opts, "cwd"), std::nullopt);
  // A count must be a whole number that is not negative: -1 and 1.5 are dropped, not clamped or
  // rounded.
  EXPECT_EQ(asset_option_count(opts, "n"), std::nullopt);
  EXPECT_EQ(asset_option_count(opts, "f"), std::nullopt);
  EXPECT_EQ(asset_option_count(opts, "u"), 7u);
  // The string "true" is not converted; only a JSON boolean sets a flag.
  EXPECT_FALSE(asset_option_flag(opts, "b"));
  EXPECT_TRUE(asset_option_flag(opts, "t"));
  // The name is matched in upper case here; one that is not known falls back to 0 without an
  // error.
  EXPECT_EQ(session_encoding_from_options(opts), 1);
  EXPECT_EQ(session_encoding_from_options(store::asset_parse_options(R"({"encoding":"ebcdic"})")), 0);
  // Valid JSON that is not an object behaves like empty options, so the default of 10 applies.
  EXPECT_EQ(session_reconnect_max(store::asset_parse_options("[1]")), 10u);
}

TEST_F(ConnectSettingsTest, PasswordAuthCarriesTheDecryptedCredentialAndTheDefaults) {
  auto a = ssh("password");
  a.cred_id = save_credential("pw", "password", "s3cret");
  a.options_json = R"({"proxy":" socks5://127.0.0.1:1080","connectTimeout":3,"autoAcceptUnknownHost":true})";
  // The two host key settings have different sources: accept_host_key comes from this argument,
  // auto_accept_unknown from the options JSON.
  auto p = ssh_params(a, true);
  ASSERT_TRUE(std::holds_alternative<ssh::PasswordAuth>(p.auth));
  EXPECT_EQ(std::get<ssh::PasswordAuth>(p.auth).password.view(), "s3cret");
  EXPECT_EQ(p.host, "10.0.0.9");
  EXPECT_EQ(p.port, 22);
  EXPECT_EQ(p.username, "root");
  EXPECT_EQ(p.proxy, " socks5://127.0.0.1:1080");  // kept as it is
  EXPECT_EQ(p.connect_timeout, std::chrono::seconds(3));
  EXPECT_TRUE(p.accept_host_key);
  EXPECT_TRUE(p.auto_accept_unknown);

  auto bare = ssh_params(ssh("password"));  // no credential: empty password
  EXPECT_TRUE(std::get<ssh::PasswordAuth>(bare.auth).password.empty());
  // Without connectTimeout in the options the limit is 15 seconds.
  EXPECT_EQ(bare.connect_timeout, std::chrono::seconds(15));
  EXPECT_FALSE(bare.proxy);
}

TEST_F(ConnectSettingsTest, KeyAuthComesFromTheFileOrTheVault) {
  auto file_and_pass = ssh("key");
  // With a key file set, a password credential is read as the passphrase of that file.
  file_and_pass.key_path = "/keys/id";
  file_and_pass.cred_id = save_credential("pp", "password", " pass ");
  auto p = std::get<ssh::KeyFileAuth>(ssh_params(file_and_pass).auth);
  EXPECT_EQ(p.path, "/keys/id");
  ASSERT_TRUE(p.passphrase);
  EXPECT_EQ(p.passphrase->view(), " pass ");  // untrimmed

  auto file_and_key = ssh("key");
  file_and_key.key_path = "/keys/id";
  file_and_key.cred_id = save_credential("k", "private_key", "-----BEGIN-----");
  // The file wins over a private key from the vault, and the key's text must not end up as the
  // passphrase.
  EXPECT_FALSE(std::get<ssh::KeyFileAuth>(ssh_params(file_and_key).auth).passphrase);

  auto ref = ssh("key");
  // A vault secret can hold a path and passphrase in place of the key. It then gives the same
  // KeyFileAuth as a path set on the asset.
  ref.cred_id = save_credential("r", "private_key",
                                vault::vault_encode_secret(vault::private_key_secret_from_path("/k/ref", "pw")));
  auto r = std::get<ssh::KeyFileAuth>(ssh_params(ref).auth);
  EXPECT_EQ(r.path, "/k/ref");
  EXPECT_EQ(r.passphrase->view(), "pw");

  auto legacy = ssh("key");
  // A secret that is not in the encoded form is taken whole as the key's text, with no passphrase.
  legacy.cred_id = save_credential("l", "private_key", "KEYTEXT");
  auto l = std::get<ssh::KeyTextAuth>(ssh_params(legacy).auth);
  EXPECT_EQ(l.text.view(), "KEYTEXT");
  EXPECT_FALSE(l.passphrase);
}

TEST_F(ConnectSettingsTest, AssetsThatCannotAuthenticateAreRefused) {
  auto no_host = ssh("password");
  no_host.host.reset();
  // Neither a path nor a credential is set, which gives a different message from a credential of
  // the wrong type.
  auto key_nothing = ssh("key");
  auto key_passphrase = ssh("key");
  key_passphrase.cred_id = save_credential("旧口令", "passphrase", "x");
  auto key_password = ssh("key");
  key_password.cred_id = save_credential("pw", "password", "x");
  auto missing_cred = ssh("password");
  missing_cred.cred_id = "NOPE";

  struct Case {
    store::AssetRow asset;
    ErrorKind kind;
    std::string text;
  };
  // Texts are compared in full since the user sees them. An authentication kind that is unset,
  // unknown or differs only in case ("Password") gives the same error, and the old passphrase
  // credential is named in its message.
  const std::vector<Case> cases = {
      {no_host, ErrorKind::BadParam, "SSH 资产缺少 host"},
      {ssh(std::nullopt), ErrorKind::BadParam, "SSH 资产缺少认证方式"},
      {ssh("ntlm"), ErrorKind::BadParam, "SSH 资产缺少认证方式"},
      {ssh("Password"), ErrorKind::BadParam, "SSH 资产缺少认证方式"},
      {key_nothing, ErrorKind::BadParam, "私钥资产缺少私钥文件或私钥凭据"},
      {key_passphrase, ErrorKind::BadParam,
       "「旧口令」是旧版的独立口令凭据，不能单独用于密钥认证 —— 请编辑该资产，重新选择私钥。"},
      {key_password, ErrorKind::BadParam, "该资产未绑定私钥：请在凭据库里选择私钥类型凭据，或填写私钥文件路径"},
      {missing_cred, ErrorKind::NotFound, "凭据 NOPE"},
  };
  for (const auto& c : cases) {
    auto e = ssh_error(c.asset);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.text(), c.text);
  }
}

TEST_F(ConnectSettingsTest, ALockedVaultStopsACredentialRead) {
  auto a = ssh("password");
  a.cred_id = save_credential("pw", "password", "x");
  // Locked only after the credential is stored, so the error comes from reading it while the
  // parameters are built.
  vault::vault_lock(vault());
  EXPECT_EQ(ssh_error(a).kind(), ErrorKind::VaultLocked);
  EXPECT_NO_THROW(ssh_params(ssh("agent")));  // agent reads no credential
}

TEST_F(ConnectSettingsTest, WinRmSplitsTheDomainAndUsesTlsOn5986) {
  auto a = asset("winrm", R"({"acceptInvalidCerts":true})");
  a.host = "win";
  // One backslash at run time: the part before it becomes the domain, the part after it the user.
  a.username = "CORP\\alice";
  // The options do not mention tls here, so the port alone turns it on.
  a.port = 5986;
  a.cred_id = save_credential("w", "password", "pw");
  auto p = run(winrm_params_from_asset(creds(), a, store::asset_parse_options(a.options_json)));
  EXPECT_EQ(p.domain, "CORP");
  EXPECT_EQ(p.user, "alice");
  EXPECT_EQ(p.password.view(), "pw");
  EXPECT_TRUE(p.use_tls);
  EXPECT_TRUE(p.accept_invalid_certs);

  // The reverse case: the tls option turns TLS on but leaves the port at 5985. Without a user name
  // the default is used with an empty domain.
  auto plain = asset("winrm", R"({"tls":true})");
  plain.host = "win";
  auto q = run(winrm_params_from_asset(creds(), plain, store::asset_parse_options(plain.options_json)));
  EXPECT_EQ(q.user, "Administrator");
  EXPECT_EQ(q.domain, "");
  EXPECT_EQ(q.port, 5985);
  EXPECT_TRUE(q.use_tls);
}

}  // namespace
}  // namespace pelorix::session
