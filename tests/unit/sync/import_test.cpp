// Import conflict rules: the time-stamp rule per asset, the built-in asset,
// parents before children, loops among groups, and the vault's key.
#include <sodium.h>

#include <gtest/gtest.h>

#include "store/assets.hpp"
#include "store/builtin_asset.hpp"
#include "store/groups.hpp"
#include "store/store.hpp"
#include "store/test_db.hpp"
#include "sync/import.hpp"
#include "vault/credentials.hpp"

namespace pelorix::sync {
namespace {

using records::AssetPayload;
using records::GroupPayload;
using records::ImportReport;
using records::SyncBundle;
using store::Connection;

// 26 ASCII letters and digits, distinct per n.
std::string sync_id(int n) {
  std::string digits = std::to_string(n);
  return "01SYNCTEST" + std::string(16 - digits.size(), '0') + digits;
}

AssetPayload asset(std::string id, std::string name, std::int64_t updated_at, std::int64_t created_at = 1) {
  AssetPayload a;
  a.id = std::move(id);
  a.kind = "ssh";
  a.name = std::move(name);
  a.created_at = created_at;
  a.updated_at = updated_at;
  return a;
}

GroupPayload group(std::string id, std::optional<std::string> parent, std::string name) {
  return {std::move(id), std::move(parent), std::move(name), 0, 1, 1};
}

SyncBundle bundle_of(std::vector<GroupPayload> groups, std::vector<AssetPayload> assets = {},
                     std::vector<records::CredPayload> creds = {}) {
  SyncBundle b;
  b.protocol = 1;
  b.origin = "peer0001";
  b.groups = std::move(groups);
  b.assets = std::move(assets);
  b.creds = std::move(creds);
  return b;
}

struct SyncImport : ::testing::Test {
  testing::TempDir tmp;
  store::StorePool pool = store::store_open_blocking(tmp / "data.db");
  vault::Vault vault{pool, vault::VaultMode::Master, std::nullopt, vault::kDefaultAutolockMs};

  SyncImport() {
    SecretBuffer dek(32);
    randombytes_buf(dek.data(), dek.size());
    vault.set_dek(std::move(dek));
    pool.with([](Connection& c) { store::ensure_builtin_asset(c); });
  }

  ImportReport import(const SyncBundle& b, bool force = false, bool check_files = true) {
    std::optional<std::filesystem::path> check_files_in;
    if (check_files) check_files_in = tmp.path();
    return pool.with([&](Connection& c) { return apply_sync_bundle(c, vault, b, force, check_files_in); });
  }
  store::AssetRow stored(const std::string& id) {
    return pool.with([&](Connection& c) { return store::store_get_asset(c, id); });
  }
  // Steps from the group to the top level; -1 when the walk meets a loop.
  int depth_of(const std::string& id) {
    return pool.with([&](Connection& c) {
      std::optional<std::string> cursor = id;
      for (int steps = 0; steps < 100; ++steps) {
        cursor = store::store_get_group(c, *cursor).parent_id;
        if (!cursor) return steps;
      }
      return -1;
    });
  }
};

TEST_F(SyncImport, NewerLocalAssetWinsUnlessForcedAndEqualTimesAreWritten) {
  struct Case {
    std::optional<std::int64_t> local;  // updated_at of the local copy; none: no local copy
    std::int64_t incoming;
    bool force;
    bool written;
  };
  const Case cases[] = {
      {std::nullopt, 50, false, true}, {100, 99, false, false}, {100, 99, true, true},
      {100, 100, false, true},         {100, 101, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = sync_id(++n);
    if (c.local) {
      ASSERT_EQ(import(bundle_of({}, {asset(id, "local", *c.local, 5)})).assets_created, 1);
    }
    ImportReport r = import(bundle_of({}, {asset(id, " peer ", c.incoming, 7)}), c.force);
    auto row = stored(id);
    SCOPED_TRACE(n);
    EXPECT_EQ(row.name, c.written ? "peer" : "local");  // trimmed when written
    EXPECT_EQ(row.updated_at, c.written ? c.incoming : *c.local);
    EXPECT_EQ(row.created_at, c.local ? 5 : 7);  // an overwrite keeps the local creation time
    EXPECT_EQ(r.assets_created, c.written && !c.local);
    EXPECT_EQ(r.assets_updated, c.written && c.local.has_value());
    EXPECT_EQ(r.skipped_newer, !c.written);
    if (c.written) {
      EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
    } else {
      ASSERT_EQ(r.warnings.size(), 1u);
      EXPECT_EQ(r.warnings[0], "「local」本机这份更新（100 > 对端 99），已跳过；要覆盖请勾选「强制覆盖」");
    }
  }
}

TEST_F(SyncImport, BuiltInAssetIsNeverWritten) {
  const std::string builtin(store::kBuiltinAssetId);
  ImportReport r = import(bundle_of({}, {asset(builtin, "hijack", 9'000'000'000'000)}), /*force=*/true);
  EXPECT_EQ(r.refused, 1);
  EXPECT_TRUE(r.warnings.empty());  // the local row is there: refused without a word
  EXPECT_EQ(stored(builtin).name, store::kBuiltinAssetName);

  pool.with([&](Connection& c) { c.execute("DELETE FROM asset WHERE id = ?", builtin); });
  r = import(bundle_of({}, {asset(builtin, "hijack", 1)}));
  EXPECT_EQ(r.refused, 1);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], "资产「hijack」未能导入：参数错误: 内置资产「当前设备」不接受同步写入（本机在每台设备上都是各自身份）");
  EXPECT_EQ(testing::error_of([&] { stored(builtin); }), "not_found: 未找到: 资产 " + builtin);
}

TEST(SyncOrderGroups, ParentsComeFirstAndLoopsEnd) {
  const auto a = sync_id(1), b = sync_id(2), c = sync_id(3), x = sync_id(4), y = sync_id(5);
  std::vector<GroupPayload> groups{group(c, b, "c"), group(x, y, "x"), group(b, a, "b"),
                                   group(y, x, "y"), group(a, std::nullopt, "a"), group(sync_id(6), sync_id(99), "far")};
  // depths: c 2, x 65, b 1, y 65, a 0, far 0 (its parent is not in the list)
  EXPECT_EQ(sync_order_groups(groups), (std::vector<std::size_t>{4, 5, 2, 0, 1, 3}));
}

TEST_F(SyncImport, GroupsThatWouldCloseALoopGoToTheTopLevel) {
  const auto a = sync_id(1), b = sync_id(2);
  const auto loop = bundle_of({group(a, b, "A"), group(b, a, "B")});
  ImportReport first = import(loop);
  EXPECT_EQ(first.groups_created, 2);
  EXPECT_EQ(first.warnings, std::vector<std::string>{"分组「A」的上级分组不在本机，已作为顶级分组导入"});

  ImportReport second = import(loop);
  EXPECT_EQ(second.groups_updated, 2);
  EXPECT_EQ(second.refused, 0);
  EXPECT_EQ(second.warnings, std::vector<std::string>{"分组「A」挂到上级分组下会形成环，已作为顶级分组导入"});
  EXPECT_EQ(depth_of(a), 0);
  EXPECT_EQ(depth_of(b), 1);

  ImportReport self = import(bundle_of({group(b, b, "B")}));
  EXPECT_EQ(self.warnings, std::vector<std::string>{"分组「B」挂到上级分组下会形成环，已作为顶级分组导入"});
  EXPECT_EQ(depth_of(b), 0);
}

TEST_F(SyncImport, CredentialsNeedTheVaultKeyAndAreSealedUnderIt) {
  const auto g = sync_id(1), a = sync_id(2);
  records::CredPayload cred{"synckey-" + a, "k", "password", SecretBuffer(std::string_view("s3cret"))};
  AssetPayload linked = asset(a, "web", 1);
  linked.cred_id = cred.id;

  vault::vault_lock(vault);
  EXPECT_EQ(testing::error_of([&] { import(bundle_of({group(g, std::nullopt, "G")}, {linked}, {cred})); }),
            "vault_locked: 凭据库已锁定，请先解锁");
  EXPECT_EQ(depth_of(g), 0);  // the groups before the credentials stay
  EXPECT_EQ(testing::error_of([&] { stored(a); }), "not_found: 未找到: 资产 " + a);
  EXPECT_EQ(import(bundle_of({}, {asset(sync_id(3), "no creds", 1)})).assets_created, 1);

  SecretBuffer dek(32);
  randombytes_buf(dek.data(), dek.size());
  vault.set_dek(dek);
  ImportReport r = import(bundle_of({}, {linked}, {cred}));
  EXPECT_EQ(r.creds_created, 1);
  EXPECT_EQ(r.assets_created, 1);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(stored(a).cred_id, cred.id);
  auto row = pool.with([&](Connection& c) { return vault::store_get_credential(c, cred.id); });
  EXPECT_EQ(row.kek_hint, "master:0");
  EXPECT_EQ(vault::vault_decrypt_credential(dek, row).view(), "s3cret");
  EXPECT_EQ(import(bundle_of({}, {}, {cred})).creds_updated, 1);
}

// An import overwrites a path chosen here with the peer's, which no export
// then opens; and only a server that is no relay says which paths it lacks.
TEST_F(SyncImport, PathsArriveAsThePeersAndOnlyAFullServerSaysWhichAreMissing) {
  const std::string ref = vault::vault_encode_secret(vault::private_key_secret_from_path("/nonexistent/k", {}));
  for (bool check_files : {true, false}) {
    SCOPED_TRACE(check_files);
    const std::string asset_id = pool.with([&](Connection& c) {
      records::AssetCreateArgs args;
      args.kind = "ssh";
      args.name = "mine";
      args.auth_kind = "key";
      args.key_path = "/home/me/.ssh/id_ed25519";
      return store::store_create_asset(c, args, CallEntry::Local).id;
    });
    const std::string cred_id = "cred-" + std::to_string(check_files);
    pool.with([&](Connection& c) {
      vault::store_upsert_credential(c, {"k", "private_key", std::vector<std::uint8_t>(24),
                                         std::vector<std::uint8_t>(16), "master:0", cred_id, true});
    });
    AssetPayload incoming = asset(asset_id, "peer", 9'000'000'000'000);
    incoming.auth_kind = "key";
    incoming.key_path = "/nonexistent/id_rsa";
    ImportReport r = import(
        bundle_of({}, {incoming}, {{cred_id, "k", "private_key", SecretBuffer(std::string_view(ref))}}), false,
        check_files);
    EXPECT_EQ(r.assets_updated, 1);
    EXPECT_EQ(r.creds_updated, 1);
    EXPECT_FALSE(stored(asset_id).key_path_local);
    EXPECT_FALSE(pool.with([&](Connection& c) { return vault::store_get_credential(c, cred_id).ref_local; }));
    const std::vector<std::string> missing = {
        "凭据「k」引用的私钥文件 /nonexistent/k 在本机不存在，连接会失败",
        "资产「peer」引用的私钥文件 /nonexistent/id_rsa 在本机不存在，连接会失败"};
    EXPECT_EQ(r.warnings, check_files ? missing : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace pelorix::sync
