// Loading the stored peer link: obsolete token kinds and unreadable texts.
#include <gtest/gtest.h>

#include "records/record.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"
#include "store/test_db.hpp"
#include "sync/link.hpp"

namespace pelorix::sync {
namespace {

using store::Connection;

TEST(SyncLinkLoad, KindsAreNormalisedAndObsoleteTokensDropped) {
  testing::TempDir tmp;
  auto pool = store::store_open_blocking(tmp / "data.db");
  const std::string box_url = std::string("https://Me.VANTREL.app") + "/x";
  struct Case {
    std::optional<std::string> stored;  // the setting's text; none: absent
    std::string kind, token;
    std::size_t logged;
  };
  auto text = [](std::string url, std::string kind, std::string token) {
    return records::to_text(records::SyncLink{std::move(url), std::move(kind), std::move(token), true, 5, "e"});
  };
  const Case cases[] = {
      {std::nullopt, "server", "", 0},
      {std::string("{not json"), "server", "", 0},
      {std::string(R"({"url":"h"})"), "server", "", 0},  // required keys missing
      {text(box_url, "app", "t"), "box", "t", 0},
      {text("https://example.com", "app", "t"), "server", "t", 0},
      {text(box_url, "box", "t"), "box", "t", 0},
      {text(box_url, "server", "t"), "server", "t", 0},
      {text(box_url, "BOX", "t"), "box", "", 1},  // obsolete kinds drop the token
      {text("https://example.com", "", "t"), "server", "", 1},
      {text("https://example.com", "lan", " \t"), "server", "", 0},  // a blank token: nothing to report
  };
  for (const auto& c : cases) {
    pool.with([&](Connection& conn) {
      if (c.stored) store::store_put_setting(conn, kSyncLinkKey, *c.stored);
      else conn.execute("DELETE FROM setting WHERE key = ?", kSyncLinkKey);
    });
    testing::LogCapture logs;
    auto link = pool.with([](Connection& conn) { return load_sync_link(conn); });
    SCOPED_TRACE(c.stored.value_or("<absent>"));
    EXPECT_EQ(link.token_kind, c.kind);
    EXPECT_EQ(link.token, c.token);
    EXPECT_EQ(logs.count(spdlog::level::info, "已废弃的令牌类型"), c.logged);
    if (c.stored && c.stored->starts_with("{\"url\":\"http")) {
      EXPECT_TRUE(link.insecure && link.verified_at == 5 && link.last_error == "e");  // kept as stored
    }
  }
  // Nothing is written back.
  EXPECT_EQ(pool.with([](Connection& conn) { return store::store_get_setting(conn, kSyncLinkKey); }),
            text("https://example.com", "lan", " \t"));
}

}  // namespace
}  // namespace pelorix::sync
