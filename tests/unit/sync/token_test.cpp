// The sync token and origin id: their form, their creation and rotation,
// and the order in which the request check refuses.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"
#include "store/test_db.hpp"
#include "sync/token.hpp"

namespace pelorix::sync {
namespace {

using store::Connection;

struct SyncToken : ::testing::Test {
  testing::TempDir tmp;
  store::StorePool pool = store::store_open_blocking(tmp / "data.db");

  void put(std::string_view key, std::string_view value) {
    pool.with([&](Connection& c) { store::store_put_setting(c, key, value); });
  }
  std::optional<std::string> get(std::string_view key) {
    return pool.with([&](Connection& c) { return store::store_get_setting(c, key); });
  }
};

// The refusal text of a check, or "" when it admits.
std::string refusal(const std::optional<std::string>& stored, std::string_view presented) {
  try {
    check_sync_token(stored, presented);
    return "";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Forbidden);
    EXPECT_EQ(e.display(), "操作被拒绝: " + e.text());
    return e.text();
  }
}

TEST(SyncTokenForm, FortyThreeUrlSafeCharactersWithoutPadding) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = sync_new_token();
    ASSERT_EQ(t.size(), 43u) << t;
    EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    })) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(SyncTokenCheck, RefusesInTheDocumentedOrder) {
  const std::string tok = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
  struct Case {
    std::optional<std::string> stored;
    std::string presented;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, "", "服务端尚未生成同步令牌"},          // no token beats a missing header
      {std::string("   "), tok, "服务端尚未生成同步令牌"},     // blank counts as missing
      {std::string("\u3000\t"), tok, "服务端尚未生成同步令牌"},  // Unicode white space too
      {tok, "", "缺少同步令牌"},
      {tok, tok.substr(0, 42), "同步令牌不正确"},
      {tok, tok + "x", "同步令牌不正确"},
      {tok, tok.substr(0, 42) + "R", "同步令牌不正确"},  // differs only in the last byte
      {tok, tok, ""},
      {std::string(" ") + tok, std::string(" ") + tok, ""},  // a present value is used as stored
      {std::string(" ") + tok, tok, "同步令牌不正确"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(refusal(tc.stored, tc.presented), tc.want)
        << "stored=" << tc.stored.value_or("<none>") << " presented=" << tc.presented;
  }
}

TEST(SyncTokenCheck, HeaderWithBytesOutsideVisibleAsciiCountsAsEmpty) {
  struct Case {
    std::optional<std::string_view> header;
    std::string_view want;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"abc", "abc"},
      {"a\tb ~", "a\tb ~"},
      {"abc\xE4\xB8\xAD", ""},  // a UTF-8 character
      {"ab\x7F", ""},
      {"ab\r", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(sync_token_from_header(tc.header), tc.want);
}

TEST_F(SyncToken, EnsureKeepsAUsableTokenAndReplacesABlankOne) {
  auto first = pool.with([](Connection& c) { return sync_ensure_token(c); });
  EXPECT_EQ(first.size(), 43u);
  EXPECT_EQ(get(kSyncTokenKey), first);
  EXPECT_EQ(pool.with([](Connection& c) { return sync_ensure_token(c); }), first);

  put(kSyncTokenKey, "  ");
  EXPECT_EQ(refusal(get(kSyncTokenKey), first), "服务端尚未生成同步令牌");
  auto fresh = pool.with([](Connection& c) { return sync_ensure_token(c); });
  EXPECT_EQ(fresh.size(), 43u);
  EXPECT_EQ(get(kSyncTokenKey), fresh);
}

TEST_F(SyncToken, RotationRefusesTheOldTokenAndAdmitsTheNew) {
  auto old = pool.with([](Connection& c) { return sync_ensure_token(c); });
  auto fresh = pool.with([](Connection& c) { return sync_rotate_token(c); });
  EXPECT_NE(old, fresh);
  pool.with([&](Connection& c) {
    EXPECT_THROW(check_sync_token(c, old), AppError);
    EXPECT_NO_THROW(check_sync_token(c, fresh));
  });
}

TEST_F(SyncToken, OriginIsEightLowerHexDigitsAndStable) {
  auto origin = pool.with([](Connection& c) { return sync_origin_id(c); });
  ASSERT_EQ(origin.size(), 8u);
  EXPECT_TRUE(std::all_of(origin.begin(), origin.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  pool.with([](Connection& c) { sync_rotate_token(c); });
  EXPECT_EQ(pool.with([](Connection& c) { return sync_origin_id(c); }), origin);
  auto reopened = store::store_open_blocking(tmp / "data.db");
  EXPECT_EQ(reopened.with([](Connection& c) { return sync_origin_id(c); }), origin);
}

}  // namespace
}  // namespace pelorix::sync
