// What an export reads: how far up the group walk goes, and when it needs
// the vault.
#include <sodium.h>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/test_db.hpp"
#include "sync/export.hpp"
#include "vault/credentials.hpp"
#include "vault/secret_cipher.hpp"

namespace pelorix::sync {
namespace {

using store::Connection;

std::string gid(int n) {
  std::string digits = std::to_string(n);
  return "01EXPORTGROUP" + std::string(13 - digits.size(), '0') + digits;
}

struct SyncExport : ::testing::Test {
  testing::TempDir tmp;
  store::StorePool pool = store::store_open_blocking(tmp / "data.db");
  vault::Vault vault{pool, vault::VaultMode::Master, std::nullopt, vault::kDefaultAutolockMs};

  // Groups 1..n, each under the next one up (n at the top, unless `loop`
  // puts n under 1), and one asset in group 1.
  std::string asset_in_chain(int n, bool loop = false) {
    return pool.with([&](Connection& c) {
      c.execute("PRAGMA foreign_keys = OFF");
      for (int i = 1; i <= n; ++i) {
        std::optional<std::string> parent;
        if (i < n) parent = gid(i + 1);
        else if (loop) parent = gid(1);
        c.execute("INSERT INTO asset_group(id, parent_id, name, sort, created_at, updated_at) VALUES(?,?,?,0,1,1)",
                  gid(i), parent, "g" + std::to_string(i));
      }
      c.execute("PRAGMA foreign_keys = ON");
      records::AssetCreateArgs args;
      args.kind = "ssh";
      args.name = "a";
      args.group_id = gid(1);
      return store::store_create_asset(c, args).id;
    });
  }
  records::SyncBundle export_of(std::vector<std::string> ids, bool with_creds) {
    records::SyncExportArgs args{std::move(ids), with_creds};
    return pool.with([&](Connection& c) { return build_sync_bundle(c, vault, tmp.path(), args); });
  }
};

TEST_F(SyncExport, GroupWalkStopsAfterSixtyFourReadsOrAtAGroupAlreadyTaken) {
  struct Case {
    int chain;
    bool loop;
    std::size_t groups;
  };
  const Case cases[] = {{64, false, 64}, {70, false, 65}, {3, true, 3}};
  for (const auto& c : cases) {
    pool.with([](Connection& conn) { conn.exec_script("DELETE FROM asset; DELETE FROM asset_group;"); });
    const std::string id = asset_in_chain(c.chain, c.loop);
    auto bundle = export_of({id, id}, false);
    SCOPED_TRACE(c.chain);
    EXPECT_EQ(bundle.assets.size(), 2u);
    ASSERT_EQ(bundle.groups.size(), c.groups);  // each group once, however many assets sit in it
    EXPECT_EQ(bundle.groups.back().id, gid(static_cast<int>(c.groups)));
  }
}

TEST_F(SyncExport, VaultIsNeededOnlyWhenACredentialIsDecrypted) {
  SecretBuffer dek(32);
  randombytes_buf(dek.data(), dek.size());
  auto make_asset = [&](std::optional<std::string> cred_id) {
    return pool.with([&](Connection& c) {
      records::AssetCreateArgs args;
      args.kind = "ssh";
      args.name = "a";
      args.cred_id = std::move(cred_id);
      return store::store_create_asset(c, args).id;
    });
  };
  const std::string cred = pool.with([&](Connection& c) {
    const std::string secret = "hunter2";
    auto sealed = vault::vault_encrypt_secret(dek, {reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()});
    return vault::store_upsert_credential(c, {"pw", "password", sealed.nonce, sealed.blob, "master:0", std::nullopt});
  });
  const std::string plain = make_asset(std::nullopt), bound = make_asset(cred);

  // Locked: fine while nothing has to be decrypted.
  EXPECT_TRUE(export_of({plain}, true).creds.empty());
  EXPECT_EQ(export_of({bound}, false).assets.at(0).cred_id, cred);
  EXPECT_EQ(testing::error_of([&] { export_of({plain, bound}, true); }), "vault_locked: 凭据库已锁定，请先解锁");

  vault.set_dek(std::move(dek));
  auto bundle = export_of({bound}, true);
  ASSERT_EQ(bundle.creds.size(), 1u);
  EXPECT_EQ(bundle.creds[0].id, cred);
  EXPECT_EQ(bundle.creds[0].secret.view(), "hunter2");
}

}  // namespace
}  // namespace pelorix::sync
