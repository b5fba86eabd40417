// Known hosts: one row per (host, port, key type), rewritten in place, and
// safe when two connects accept the same new key at once. Audit log: the
// page size rule, filters that only ever match exactly, newest first, and a
// damaged payload that still reads.
#include <thread>

#include <gtest/gtest.h>

#include "store/audit.hpp"
#include "store/known_hosts.hpp"
#include "store/store.hpp"
#include "store/test_db.hpp"

namespace pelorix::store {
namespace {

using testing::LogCapture;
using testing::TempDir;

// GoogleTest builds a new fixture object for each test, so no rows carry over from one test to
// another. The aliases KnownHosts and Audit give two suites their own names over this one class.
struct StoreTest : ::testing::Test {
  TempDir tmp;
  StorePool pool = store_open_blocking(tmp / "data.db");
};

using KnownHosts = StoreTest;

TEST_F(KnownHosts, UpsertRewritesInPlaceAndKeysByTheWholeTriple) {
  EXPECT_TRUE(pool.with([](Connection& c) { return store_list_known_hosts(c); }).empty());
  pool.with([](Connection& c) { store_upsert_known_host(c, "h", 22, "ssh-ed25519", "SHA256:one"); });
  auto first = pool.with([](Connection& c) { return store_find_known_host(c, "h", 22, "ssh-ed25519"); });
  ASSERT_TRUE(first);
  pool.with([](Connection& c) {
    // The old time is forced to 1 so that the check below can tell a refreshed added_at from one
    // left alone.
    c.execute("UPDATE known_host SET added_at = 1");
    store_upsert_known_host(c, "h", 22, "ssh-ed25519", "SHA256:two");
  });
  auto second = pool.with([](Connection& c) { return store_find_known_host(c, "h", 22, "ssh-ed25519"); });
  ASSERT_TRUE(second);
  // An unchanged id shows that the row was updated, not replaced by a new one under a fresh id.
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->fingerprint, "SHA256:two");
  EXPECT_GT(second->added_at, 1);

  // Each of these differs from the first row in one part of the triple: key type, host, then port.
  // None may overwrite it, which gives 1 + 3 = 4 rows.
  pool.with([](Connection& c) {
    store_upsert_known_host(c, "h", 22, "ssh-rsa", "SHA256:rsa");
    store_upsert_known_host(c, "H", 22, "ssh-ed25519", "SHA256:upper");
    store_upsert_known_host(c, "h", 70000, "ssh-ed25519", "SHA256:odd");
  });
  auto rows = pool.with([](Connection& c) { return store_list_known_hosts(c); });
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].host, "H") << "host names differ by case and list in byte order";
  // 70000 does not fit in 16 bits and would come back as 4464 if it were cut to them; the store
  // neither narrows nor refuses it.
  EXPECT_EQ(rows[3].port, 70000);
  EXPECT_FALSE(pool.with([](Connection& c) { return store_find_known_host(c, "h", 2222, "ssh-ed25519"); }));

  auto j = known_host_to_json(rows[0]);
  EXPECT_EQ(j.size(), 6u);
  EXPECT_EQ(j.at("keyType"), "ssh-ed25519");
  pool.with([&](Connection& c) {
    store_remove_known_host(c, rows[0].id);
    // Removing an unknown id is no error and touches no other row, so 4 - 1 = 3 remain.
    store_remove_known_host(c, "nope");
  });
  EXPECT_EQ(pool.with([](Connection& c) { return store_list_known_hosts(c); }).size(), 3u);
}

TEST_F(KnownHosts, ConcurrentAcceptsOfOneNewKeyBothSucceed) {
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value because the loop changes it while the threads run. Exceptions are
    // caught inside the thread, since one that escaped would end the whole process.
    writers.emplace_back([&, i] {
      try {
        pool.with([&](Connection& c) {
          store_upsert_known_host(c, "race", 22, "ssh-ed25519", "SHA256:" + std::to_string(i));
        });
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The eight writers bring different fingerprints, and which one stays depends on timing, so the
  // row count is checked and not the value.
  EXPECT_EQ(pool.with([](Connection& c) { return store_list_known_hosts(c); }).size(), 1u);
}

using Audit = StoreTest;

TEST_F(Audit, PageLimitFallsBackOutsideOneToThousand) {
  struct Case {
    std::optional<std::int64_t> given;
    std::int64_t want;
  };
  // Out-of-range sizes take the default instead of the nearest bound: 1001 gives 200, not 1000,
  // and 0 gives 200, not 1.
  for (const auto& c : std::vector<Case>{{std::nullopt, 200}, {1, 1}, {1000, 1000}, {1001, 200}, {0, 200}, {-5, 200}})
    EXPECT_EQ(audit_page_limit(c.given), c.want) << (c.given ? std::to_string(*c.given) : "none");
}

TEST_F(Audit, FiltersMatchExactlyAndPagesComeNewestFirst) {
  pool.with([](Connection& c) {
    // The values are positional: source, kind, session, asset, payload, exit code, duration. The
    // rows mix absent and empty session ids so that the filters below can tell them apart.
    store_insert_audit(c, {"user", "connect", "s1", "a1", {{"asset", "web"}, {"kind", "ssh"}}, std::nullopt, std::nullopt});
    store_insert_audit(c, {"ai", "exec", "s1", std::nullopt, {{"tool", "run"}}, 0, std::nullopt});
    store_insert_audit(c, {"ai", "write_file", "", std::nullopt, {{"path", "/x"}}, 0, std::nullopt});
    store_insert_audit(c, {"ai", "it's 100%", std::nullopt, std::nullopt, json::object(), std::nullopt, std::nullopt});
    c.execute("UPDATE audit_log SET ts = 7");  // equal times: the later insert comes first
  });
  // In the filter the first value matches the session, the third the source and the fourth the
  // kind; {} leaves a condition out.
  auto ids = [&](const AuditFilter& f, std::int64_t limit = 200, std::int64_t offset = 0) {
    std::vector<std::int64_t> out;
    for (const auto& r : pool.with([&](Connection& c) { return store_query_audit(c, f, limit, offset); }))
      out.push_back(r.id);
    return out;
  };
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ids({}), (V{4, 3, 2, 1}));
  EXPECT_EQ(ids({"s1", {}, {}, {}}), (V{2, 1}));
  EXPECT_EQ(ids({"", {}, {}, {}}), (V{3})) << "the empty text is a filter value";
  EXPECT_EQ(ids({{}, {}, "ai", "exec"}), (V{2}));
  // The apostrophe would break a statement with the value pasted into it, and the percent sign
  // would act as a wildcard under LIKE.
  EXPECT_EQ(ids({{}, {}, {}, "it's 100%"}), (V{4}));
  EXPECT_EQ(ids({{}, {}, {}, "%"}), V{}) << "a filter is no pattern";
  // The full list is 4, 3, 2, 1; offset 2 skips 4 and 3. An offset past the end, as on the next
  // line, gives an empty page and no error.
  EXPECT_EQ(ids({}, 2, 2), (V{2, 1}));
  EXPECT_EQ(ids({}, 200, 10), V{});
}

TEST_F(Audit, EntryWritesEveryMemberAndDamagedPayloadIsNull) {
  LogCapture log;
  pool.with([](Connection& c) {
    store_insert_audit(c, {"user", "mount", std::nullopt, std::nullopt, {{"ok", true}, {"point", "/m"}}, std::nullopt, std::nullopt});
    // The payload is cut off in mid-object, which needs plain SQL because the store call takes a
    // JSON value. Time 9 lies far before the current time of the first entry, so this row becomes
    // rows[1].
    c.execute("INSERT INTO audit_log(ts, source, kind, payload_json) VALUES(9, 'user', 'mount', '{\"ok\":')");
  });
  auto rows = pool.with([](Connection& c) { return store_query_audit(c, {}, 200, 0); });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].payload_json, R"({"ok":true,"point":"/m"})") << "newest first; compact, keys sorted";
  auto good = audit_entry_to_json(audit_entry_from_row(rows[0]));
  EXPECT_EQ(good.size(), 9u);
  // JSON object members iterate in key order, so the first is the smallest name, whatever order
  // the writer used.
  EXPECT_EQ(good.begin().key(), "assetId");
  for (const char* k : {"assetId", "sessionId", "exitCode", "durationMs"}) EXPECT_TRUE(good.at(k).is_null()) << k;
  EXPECT_EQ(good.at("payload"), (json{{"ok", true}, {"point", "/m"}}));
  auto bad = audit_entry_to_json(audit_entry_from_row(rows[1]));
  EXPECT_TRUE(bad.at("payload").is_null());
  // The damage stays confined to the payload; the other members of the entry still read.
  EXPECT_EQ(bad.at("kind"), "mount");
  EXPECT_TRUE(log.lines().empty()) << "a damaged payload is not logged";
}

}  // namespace
}  // namespace pelorix::store
