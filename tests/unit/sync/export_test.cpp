// What an export reads: how far up the group walk goes, when it needs the
// vault, and which key files it opens.
#include <fstream>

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
      return store::store_create_asset(c, args, CallEntry::Local).id;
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
      return store::store_create_asset(c, args, CallEntry::Local).id;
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

// A key file is opened only when this server's own user named it: a path
// that a peer stored (by import, or by a command through the sync endpoint)
// travels as text, and the file stays unread.
TEST_F(SyncExport, KeyFilesTravelOnlyWhenTheirPathWasChosenHere) {
  const std::string key_text = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  const std::string key_path = (tmp / "host_key").string();
  std::ofstream(key_path) << key_text;
  SecretBuffer dek(32);
  randombytes_buf(dek.data(), dek.size());
  vault.set_dek(dek);

  struct Case {
    const char* name;
    CallEntry created;
    std::optional<CallEntry> key_path_set;  // a later asset_update that names keyPath
    std::optional<CallEntry> renamed;       // a later asset_update that leaves keyPath alone
    bool carried;
  };
  const Case assets[] = {
      {"created here", CallEntry::Local, {}, {}, true},
      {"created by a peer", CallEntry::SyncPeer, {}, {}, false},
      {"peer's path set again here", CallEntry::SyncPeer, CallEntry::Local, {}, true},
      {"own path set by a peer", CallEntry::Local, CallEntry::SyncPeer, {}, false},
      {"own path, renamed by a peer", CallEntry::Local, {}, CallEntry::SyncPeer, true},
  };
  for (const auto& c : assets) {
    SCOPED_TRACE(c.name);
    const std::string id = pool.with([&](Connection& conn) {
      records::AssetCreateArgs args;
      args.kind = "ssh";
      args.name = "a";
      args.auth_kind = "key";
      args.key_path = key_path;
      std::string made = store::store_create_asset(conn, args, c.created).id;
      records::AssetUpdateArgs update;
      update.id = made;
      if (c.key_path_set) {
        update.key_path = {records::Tristate<std::string>::State::Value, key_path};
        store::store_update_asset(conn, update, *c.key_path_set);
      }
      if (c.renamed) {
        update.key_path = {};
        update.name = "b";
        store::store_update_asset(conn, update, *c.renamed);
      }
      return made;
    });
    auto bundle = export_of({id}, true);
    EXPECT_EQ(bundle.assets.at(0).key_path.has_value(), !c.carried);
    ASSERT_EQ(bundle.creds.size(), c.carried ? 1u : 0u);
    if (c.carried) {
      EXPECT_NE(bundle.creds[0].secret.view().find("OPENSSH PRIVATE KEY"), std::string_view::npos);
    }
  }

  const std::string ref_secret = vault::vault_encode_secret(vault::private_key_secret_from_path(key_path, {}));
  for (bool ref_local : {true, false}) {
    SCOPED_TRACE(ref_local);
    const std::string asset_id = pool.with([&](Connection& conn) {
      auto sealed = vault::vault_encrypt_secret(
          dek, {reinterpret_cast<const std::uint8_t*>(ref_secret.data()), ref_secret.size()});
      std::string cred = vault::store_upsert_credential(
          conn, {"k", "private_key", sealed.nonce, sealed.blob, "master:0", std::nullopt, ref_local});
      records::AssetCreateArgs args;
      args.kind = "ssh";
      args.name = "by-ref";
      args.auth_kind = "key";
      args.cred_id = cred;
      return store::store_create_asset(conn, args, CallEntry::Local).id;
    });
    auto bundle = export_of({asset_id}, true);
    ASSERT_EQ(bundle.creds.size(), 1u);
    auto sent = vault::vault_parse_secret(bundle.creds[0].secret.view());
    EXPECT_EQ(sent.key, ref_local ? std::optional<std::string>(key_text) : std::nullopt);
    EXPECT_EQ(sent.ref, ref_local ? std::nullopt : std::optional<std::string>(key_path));
  }
}

}  // namespace
}  // namespace pelorix::sync
