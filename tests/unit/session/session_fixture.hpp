// A fresh store and an unlocked master-password vault in a temp directory, a session
// registry, and asset rows built in memory, for the session library tests.
#pragma once

#include <memory>
#include <string>

#include "session/open_session.hpp"
#include "store/assets.hpp"
#include "vault/credentials.hpp"
#include "vault/master_password.hpp"
#include "vault/vault_fixture.hpp"

namespace pelorix::session::testing {

using vault::testing::run;
using vault::testing::run_error;

class SessionTest : public vault::testing::VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    run(vault::vault_init_master(vault(), SecretBuffer(std::string_view("session-test-pw"))));
  }

  // The fixture owns the vault; the session code only borrows it.
  std::shared_ptr<vault::Vault> shared_vault() { return {&vault(), [](vault::Vault*) {}}; }
  CredentialSource creds() { return {pool(), shared_vault()}; }
  SessionDeps deps() { return {registry, creds(), nullptr}; }

  std::string save_credential(const std::string& name, const std::string& kind, const std::string& secret) {
    return run(vault::credential_save(vault(), name, kind, SecretBuffer(secret), CallEntry::Local));
  }

  static store::AssetRow asset(std::string kind, std::string options_json = "{}") {
    store::AssetRow a;
    a.id = "A-" + kind;
    a.kind = std::move(kind);
    a.name = "资产 " + a.kind;
    a.options_json = std::move(options_json);
    return a;
  }

  std::shared_ptr<SessionRegistry> registry = std::make_shared<SessionRegistry>();
};

}  // namespace pelorix::session::testing
