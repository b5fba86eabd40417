// Settings rows, ids, the clock, stored JSON fields and the built-in asset.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "store/builtin_asset.hpp"
#include "store/ids.hpp"
#include "store/json_field.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"
#include "store/test_db.hpp"

namespace pelorix::store {
namespace {

using testing::LogCapture;
using testing::TempDir;

struct StoreFixture : ::testing::Test {
  TempDir tmp;
  StorePool pool = store_open_blocking(tmp / "data.db");

  std::int64_t scalar(const std::string& sql) {
    return pool.with([&](Connection& c) {
      auto st = c.prepare(sql);
      EXPECT_TRUE(st.step()) << sql;
      return st.int64(0);
    });
  }
};

using Settings = StoreFixture;

TEST_F(Settings, UpsertKeepsOneRowAndRestampsUpdatedAt) {
  pool.with([](Connection& c) {
    EXPECT_EQ(store_get_setting(c, "sync.token"), std::nullopt) << "never written is none, not empty";
    store_put_setting(c, "sync.token", "");
    EXPECT_EQ(store_get_setting(c, "sync.token"), std::string()) << "the empty text is a value";
    store_put_setting(c, "sync.token", "first");
  });
  auto first = scalar("SELECT updated_at FROM setting WHERE key = 'sync.token'");
  pool.with([](Connection& c) { c.execute("UPDATE setting SET updated_at = 5 WHERE key = 'sync.token'"); });
  pool.with([](Connection& c) { store_put_setting(c, "sync.token", "first"); });
  EXPECT_EQ(scalar("SELECT count(*) FROM setting"), 1);
  EXPECT_GE(scalar("SELECT updated_at FROM setting WHERE key = 'sync.token'"), first)
      << "an unchanged value still gets a new updated_at";
  pool.with([](Connection& c) {
    store_put_setting(c, "sync.token", "second");
    EXPECT_EQ(store_get_setting(c, "sync.token"), "second");
  });
}

TEST(Ids, UlidShapeAndTimeOrder) {
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  auto a = store_new_id(), b = store_new_id();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 26u);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [&](char ch) { return alphabet.find(ch) != std::string::npos; }))
        << id;
  }
  // The time prefix: known encodings, and a later millisecond sorts after.
  EXPECT_EQ(store_new_id_at(0).substr(0, 10), "0000000000");
  EXPECT_EQ(store_new_id_at(0xFFFF'FFFF'FFFF).substr(0, 10), "7ZZZZZZZZZ");
  EXPECT_EQ(store_new_id_at(1'469'918'176'385).substr(0, 10), "01ARYZ6S41");
  auto now = store_now_ms();
  for (int i = 0; i < 50; ++i) EXPECT_LT(store_new_id_at(now), store_new_id_at(now + 1));
  EXPECT_LT(a, store_new_id_at(now + 1000));
}

TEST(Clock, NowIsTruncatedWallClockMilliseconds) {
  using namespace std::chrono;
  auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto got = store_now_ms();
  auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
}

TEST(JsonField, BadTextFallsBackToEmptyObjectWithOneWarning) {
  struct Case {
    const char* text;
    json want;
    bool warns;
  };
  const Case cases[] = {
      {"{}", json::object(), false},
      {" [1,\"a\"] ", json::array({1, "a"}), false},
      {"null", nullptr, false},
      {"\"s\"", "s", false},
      {"", json::object(), true},
      {"{", json::object(), true},
      {"{} x", json::object(), true},
      {"{\"a\":1,}", json::object(), true},
  };
  for (const auto& tc : cases) {
    LogCapture log;
    EXPECT_EQ(store_parse_json_field(tc.text), tc.want) << tc.text;
    EXPECT_EQ(log.count(spdlog::level::warn, "坏 JSON 字段已兜底: "), tc.warns ? 1u : 0u) << tc.text;
  }
}

using BuiltinAsset = StoreFixture;

TEST_F(BuiltinAsset, InsertedOnceUndeletedAndOtherwiseLeftAlone) {
  EXPECT_EQ(pool.with(ensure_builtin_asset), "当前设备");
  EXPECT_EQ(scalar("SELECT count(*) FROM asset WHERE id = '01J0PELORIXLOCALDEVICE0001' AND kind = 'local'"
                   " AND sort = -1 AND builtin = 1 AND options_json = '{}' AND tags = '' AND note = ''"
                   " AND host IS NULL AND deleted_at IS NULL AND created_at = updated_at AND created_at > 0"),
            1);

  // A live row the user renamed is not rewritten.
  pool.with([](Connection& c) {
    c.execute("UPDATE asset SET name = '我的机器', updated_at = 7 WHERE id = '01J0PELORIXLOCALDEVICE0001'");
  });
  EXPECT_EQ(pool.with(ensure_builtin_asset), "我的机器");
  EXPECT_EQ(scalar("SELECT updated_at FROM asset"), 7);

  // A soft-deleted row is brought back with only deleted_at and updated_at changed.
  pool.with([](Connection& c) { c.execute("UPDATE asset SET deleted_at = 9 WHERE id = '01J0PELORIXLOCALDEVICE0001'"); });
  EXPECT_EQ(pool.with(ensure_builtin_asset), "我的机器");
  EXPECT_EQ(scalar("SELECT deleted_at IS NULL AND updated_at > 7 FROM asset"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM asset"), 1);
}

}  // namespace
}  // namespace pelorix::store
