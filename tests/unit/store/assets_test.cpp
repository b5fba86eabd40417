// The asset repository: what create stores, the three-state update rules,
// soft delete and the built-in asset, the search's folding, and how rows
// become reply records.
#include <functional>

#include <gtest/gtest.h>

#include "records/store_args.hpp"
#include "base/error.hpp"
#include "store/assets.hpp"
#include "store/builtin_asset.hpp"
#include "store/groups.hpp"
#include "store/store.hpp"
#include "store/test_db.hpp"

namespace pelorix::store {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::error_of;

struct Assets : ::testing::Test {
  // Must stay above pool, which opens its file inside this directory. Members are destroyed in
  // reverse order, so the pool goes before the directory object does.
  TempDir tmp;
  StorePool pool = store_open_blocking(tmp / "data.db");

  // Arguments start as JSON text and pass through the record reader, so these tests cover the
  // decoding of missing and null members together with the store call.
  AssetRow create(const char* args_json) {
    auto args = records::read_value<records::AssetCreateArgs>(json::parse(args_json));
    return pool.with([&](Connection& c) { return store_create_asset(c, args, CallEntry::Local); });
  }
  // Takes JSON and not a filled struct because an update treats a missing member and a null one
  // differently, and that difference has to survive the record reader.
  AssetRow update(const json& args_json) {
    auto args = records::read_value<records::AssetUpdateArgs>(args_json);
    return pool.with([&](Connection& c) { return store_update_asset(c, args, CallEntry::Local); });
  }
  void sql(const std::string& text) { pool.with([&](Connection& c) { c.exec_script(text); }); }
  // Keeps the order of the rows, so comparing the result with a list checks the sorting too.
  std::vector<std::string> names(const std::vector<AssetRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
  }
  std::vector<std::string> search(const std::string& q) {
    return names(pool.with([&](Connection& c) { return store_search_assets(c, q); }));
  }
};

TEST_F(Assets, CreateStoresDefaultsAndSortedOptionsText) {
  auto plain = create(R"({"kind":"ssh","name":"web","options":null})");
  // A null options member is stored as an empty object, not as the text "null".
  EXPECT_EQ(plain.options_json, "{}");
  EXPECT_EQ(plain.sort, 0);
  EXPECT_EQ(plain.created_at, plain.updated_at);
  EXPECT_FALSE(plain.deleted_at);
  EXPECT_FALSE(plain.builtin);
  EXPECT_EQ(plain.tags, "");
  EXPECT_EQ(plain.note, "");
  EXPECT_EQ(plain.id.size(), 26u);

  auto ordered = create(R"({"kind":"ssh","name":"db","options":{"b":1,"a":"中"}})");
  EXPECT_EQ(ordered.options_json, R"({"a":"中","b":1})");
  auto array = create(R"({"kind":"ssh","name":"x","options":[1,2]})");
  // The reply passes an options array through unchanged, whereas asset_parse_options, tested
  // further down, reads an array as empty.
  EXPECT_EQ(asset_info_to_json(array).at("options"), json::parse("[1,2]"));

  auto j = asset_info_to_json(plain);
  // The record has a fixed set of 18 members, written in alphabetical order from authKind to
  // username. A new field changes this count, and possibly the two end keys.
  EXPECT_EQ(j.size(), 18u);
  EXPECT_EQ(j.begin().key(), "authKind");
  EXPECT_EQ((--j.end()).key(), "username");
  EXPECT_TRUE(j.at("host").is_null()) << "a none value is written as null, not left out";
  EXPECT_EQ(j.at("options"), json::object());
}

TEST_F(Assets, CreateWithUnknownGroupOrCredentialFailsAndStoresNothing) {
  for (const char* args : {R"({"kind":"ssh","name":"a","groupId":"nope"})", R"({"kind":"ssh","name":"a","credId":"nope"})"}) {
    // Only the "db: " prefix is compared, which shows that the refusal comes from the database
    // layer without tying the test to the rest of the message.
    EXPECT_EQ(error_of([&] { create(args); }).substr(0, 4), "db: ") << args;
  }
  // Passing true lists soft-deleted rows too, so a row left behind in either state would be found.
  EXPECT_TRUE(pool.with([](Connection& c) { return store_list_assets(c, true); }).empty());
}

TEST_F(Assets, UpdateFollowsThreeStateRules) {
  // A member of an update can be absent, null or a value. For host, port and groupId null clears
  // the column; for name, options, tags and note null means the same as absent, and emptying them
  // takes an explicit "" or {}.
  struct Case {
    const char* name;
    json args;  // merged into {"id": ...}
    std::function<void(const AssetRow& before, const AssetRow& after)> check;
  };
  const std::vector<Case> cases = {
      {"only id changes nothing but updated_at", json::object(),
       [](const AssetRow& b, const AssetRow& a) {
         EXPECT_EQ(a.host, b.host);
         EXPECT_EQ(a.port, b.port);
         EXPECT_EQ(a.name, b.name);
         EXPECT_EQ(a.options_json, b.options_json);
         EXPECT_EQ(a.created_at, b.created_at);
         // Not a strict comparison, because the update may fall in the same clock tick as the
         // create.
         EXPECT_GE(a.updated_at, b.updated_at);
       }},
      {"null clears a three-state column", {{"host", nullptr}, {"port", nullptr}, {"groupId", nullptr}},
       [](const AssetRow&, const AssetRow& a) {
         EXPECT_FALSE(a.host);
         EXPECT_FALSE(a.port);
         EXPECT_FALSE(a.group_id);
         EXPECT_EQ(a.username, "root") << "a column not named stays";
       }},
      {"a value replaces", {{"host", "h2"}, {"port", 2222}, {"username", "u2"}},
       [](const AssetRow&, const AssetRow& a) {
         EXPECT_EQ(a.host, "h2");
         EXPECT_EQ(a.port, 2222);
         EXPECT_EQ(a.username, "u2");
       }},
      {"null name, options, tags, note keep the stored values",
       {{"name", nullptr}, {"options", nullptr}, {"tags", nullptr}, {"note", nullptr}},
       [](const AssetRow& b, const AssetRow& a) {
         EXPECT_EQ(a.name, b.name);
         EXPECT_EQ(a.options_json, b.options_json) << "kept byte for byte";
         EXPECT_EQ(a.tags, b.tags);
         EXPECT_EQ(a.note, b.note);
       }},
      {"empty name is stored and options {} empties", {{"name", ""}, {"options", json::object()}},
       [](const AssetRow&, const AssetRow& a) {
         EXPECT_EQ(a.name, "");
         EXPECT_EQ(a.options_json, "{}");
       }},
  };
  for (const auto& c : cases) {
    // Each case works on an asset of its own, so no case sees the changes of an earlier one.
    auto before = create(R"({"kind":"ssh","name":"web","host":"h","port":22,"username":"root",
                             "options":{"z":1,  "a":2},"tags":"t","note":"n"})");
    // A hand-written options text shows that "keep" does not rewrite it.
    pool.with([&](Connection& conn) {
      // The group is set here so that clearing groupId has something to clear. Text that was
      // parsed and written again would come back as {"z":1}, without the inner spaces.
      conn.execute("UPDATE asset SET options_json = '{ \"z\":1 }', group_id = ? WHERE id = ?",
                   store_create_group(conn, std::nullopt, "g").id, before.id);
    });
    // Read again because the row returned by create still holds the options and group from before
    // the direct SQL.
    before = pool.with([&](Connection& conn) { return store_get_asset(conn, before.id); });
    SCOPED_TRACE(c.name);
    json args = c.args;
    // The id is added last, so the first case sends nothing but {"id": ...}.
    args["id"] = before.id;
    c.check(before, update(args));
  }
}

TEST_F(Assets, UpdateOfUnknownIdIsNotFoundAndSoftDeletedStaysDeleted) {
  EXPECT_EQ(error_of([&] { update({{"id", "nope"}, {"name", "x"}}); }), "not_found: 未找到: 资产 nope");
  auto a = create(R"({"kind":"ssh","name":"web"})");
  pool.with([&](Connection& c) { store_delete_asset(c, a.id); });
  // An update reaches a soft-deleted row and changes its note, but does not bring it back:
  // deleted_at stays set.
  auto after = update({{"id", a.id}, {"note", "still here"}});
  EXPECT_TRUE(after.deleted_at);
  EXPECT_EQ(after.note, "still here");
}

TEST_F(Assets, SoftDeleteHidesFromListAndSearchButNotFromGet) {
  auto a = create(R"({"kind":"ssh","name":"web"})");
  // Sets a value that no current clock would give, so any write to updated_at during the delete
  // shows up below.
  pool.with([&](Connection& c) { c.execute("UPDATE asset SET updated_at = 5 WHERE id = ?", a.id); });
  pool.with([&](Connection& c) { store_delete_asset(c, a.id); });
  EXPECT_TRUE(pool.with([](Connection& c) { return store_list_assets(c, false); }).empty());
  EXPECT_EQ(pool.with([](Connection& c) { return store_list_assets(c, true); }).size(), 1u);
  EXPECT_TRUE(search("web").empty());
  auto got = pool.with([&](Connection& c) { return store_get_asset(c, a.id); });
  EXPECT_TRUE(got.deleted_at);
  EXPECT_EQ(got.updated_at, 5) << "delete leaves updated_at alone";
  EXPECT_EQ(error_of([&] { pool.with([](Connection& c) { store_delete_asset(c, "nope"); }); }),
            "not_found: 未找到: 资产 nope");
}

TEST_F(Assets, BuiltinAssetListsFirstAndCannotBeDeleted) {
  // The built-in asset is put in by this call, not by opening the store; the other tests here
  // count rows without it.
  pool.with([](Connection& c) { ensure_builtin_asset(c); });
  create(R"({"kind":"ssh","name":"a"})");
  auto rows = pool.with([](Connection& c) { return store_list_assets(c, false); });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].builtin) << "sort -1 lists before sort 0";
  EXPECT_EQ(error_of([&] { pool.with([](Connection& c) { store_delete_asset(c, std::string(kBuiltinAssetId)); }); }),
            "bad_param: 参数错误: 「当前设备」是内置资产，不能删除");
  // The refused delete must also leave the row unmarked, so deleted_at is checked after the error.
  EXPECT_FALSE(pool.with([](Connection& c) { return store_get_asset(c, std::string(kBuiltinAssetId)); }).deleted_at);
}

TEST_F(Assets, SearchFoldsAsciiOnlyAndTreatsWildcardsAsLike) {
  create(R"({"kind":"ssh","name":"web-01"})");
  create(R"({"kind":"ssh","name":"axb"})");
  create(R"({"kind":"ssh","name":"Ärger"})");
  create(R"({"kind":"ssh","name":"h","host":"10.0.0.7"})");
  create(R"({"kind":"ssh","name":"u","username":"deploy"})");
  create(R"({"kind":"ssh","name":"n","note":"backup box"})");
  create(R"({"kind":"ssh","name":"t","tags":"prod,eu"})");
  // The rows cover name, host, username, note and tags, and "0.0.7" shows that a match may start
  // in the middle of a value. Only A to Z are folded: "ÄRGER" finds "Ärger" because the Ä is
  // identical and the rest is ASCII, while "ärger" finds nothing. The underscore in "a_b" stands
  // for any one character, so it finds "axb".
  struct Case {
    const char* q;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"WEB", {"web-01"}},          {"a_b", {"axb"}},       {"0.0.7", {"h"}},  {"DEPLOY", {"u"}},
      {"BACKUP", {"n"}},            {"EU", {"t"}},          {"ärger", {}},     {"Ärger", {"Ärger"}},
      {"ÄRGER", {"Ärger"}},         {"'; DROP TABLE asset;--", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.q), c.want) << c.q;
  // An empty query returns all seven rows. That also shows the table outlived the query containing
  // DROP TABLE, which was taken as plain search text.
  EXPECT_EQ(search("").size(), 7u);
}

TEST_F(Assets, SearchReturnsAtMostOneHundred) {
  pool.with([&](Connection& c) {
    // Starting at 1000 keeps every number at four digits, so text order and number order agree
    // from srv1000 to srv1119. Both times are 0 in each row and cannot influence the order.
    for (int i = 0; i < 120; ++i) c.execute("INSERT INTO asset(id, kind, name, created_at, updated_at) VALUES(?, 'ssh', ?, 0, 0)",
                                            "id" + std::to_string(i), "srv" + std::to_string(1000 + i));
  });
  auto found = search("srv");
  ASSERT_EQ(found.size(), 100u);
  EXPECT_EQ(found.front(), "srv1000") << "in list order";
}

TEST_F(Assets, OptionsAndBadStoredJson) {
  struct Case {
    const char* text;
    std::size_t members;
  };
  // Empty text, an array and broken JSON all read as no options, just like "{}". The caller gets
  // an empty object and no exception.
  for (const auto& c : std::vector<Case>{{"{}", 0}, {"", 0}, {"[1]", 0}, {"{", 0}, {R"({"connectTimeout":30,"proxy":"x"})", 2}})
    EXPECT_EQ(asset_parse_options(c.text).size(), c.members) << c.text;
  EXPECT_EQ(asset_parse_options(R"({"connectTimeout":30})").at("connectTimeout"), json(30));

  // Capture starts after the calls above, so their warnings are not part of the counts below.
  LogCapture log;
  auto a = create(R"({"kind":"ssh","name":"x"})");
  // Damages only the row in memory; the stored asset keeps its valid options.
  a.options_json = "{";
  EXPECT_EQ(asset_info_to_json(a).at("options"), json::object());
  EXPECT_EQ(log.count(spdlog::level::warn, "坏 JSON 字段已兜底"), 1u);

  // Well-formed but nested a million deep (a synced asset can carry it):
  // read like damaged text, never by a reader that recurses that far.
  const std::string deep = "{\"a\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  EXPECT_TRUE(asset_parse_options(deep).empty());
  // The count runs on from the first warning, so 2 means that the deep text added exactly one.
  EXPECT_EQ(log.count(spdlog::level::warn, "坏 JSON 字段已兜底"), 2u);
}

TEST_F(Assets, RowWithOutOfRangePortDoesNotRead) {
  auto a = create(R"({"kind":"ssh","name":"x"})");
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold. Cut to 32 or 16 bits it would
  // quietly become port 0, so the read has to fail instead.
  pool.with([&](Connection& c) { c.execute("UPDATE asset SET port = 4294967296 WHERE id = ?", a.id); });
  EXPECT_EQ(error_of([&] { pool.with([&](Connection& c) { store_get_asset(c, a.id); }); }).substr(0, 4), "db: ");
}

}  // namespace
}  // namespace pelorix::store
