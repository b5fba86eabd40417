// Groups: moves that would loop are refused, a move back to the top level,
// the delete cascade; snippets: stored byte for byte, listed in byte order.
#include <functional>

#include <gtest/gtest.h>

#include "records/store_args.hpp"
#include "base/error.hpp"
#include "store/assets.hpp"
#include "store/groups.hpp"
#include "store/snippets.hpp"
#include "store/store.hpp"
#include "store/test_db.hpp"

namespace pelorix::store {
namespace {

using testing::TempDir;
using testing::error_of;
using Parent = records::Tristate<std::string>;

// With keep() the update leaves the parent as it is, top() carries an explicit null that moves the
// group to the top level, and under() names a new parent. An absent parent and a null one must
// stay distinct, or a plain rename would also move the group.
Parent keep() { return {}; }
Parent top() { return {Parent::State::Null, {}}; }
Parent under(std::string id) { return {Parent::State::Value, std::move(id)}; }

// pool is built from the path of tmp, so tmp has to be declared first. Members are destroyed in
// reverse, which lets go of the database before the directory object ends.
struct Groups : ::testing::Test {
  TempDir tmp;
  StorePool pool = store_open_blocking(tmp / "data.db");

  GroupRow make(const std::string& name, std::optional<std::string> parent = std::nullopt) {
    return pool.with([&](Connection& c) { return store_create_group(c, parent, name); });
  }
  // The name comes last here so that a pure move can omit it; store_update_group takes it before
  // the parent.
  GroupRow move(const std::string& id, const Parent& parent, std::optional<std::string> name = std::nullopt) {
    return pool.with([&](Connection& c) { return store_update_group(c, id, name, parent); });
  }
};

TEST_F(Groups, CreateListsInByteOrder) {
  EXPECT_TRUE(pool.with([](Connection& c) { return store_list_groups(c); }).empty());
  auto b = make("b");
  make("B");
  make("");
  EXPECT_FALSE(b.parent_id);
  EXPECT_EQ(b.sort, 0);
  EXPECT_EQ(b.created_at, b.updated_at);
  std::vector<std::string> names;
  for (const auto& g : pool.with([](Connection& c) { return store_list_groups(c); })) names.push_back(g.name);
  // "B" is byte 0x42 and "b" is 0x62, so upper case comes first, and the empty name sorts before
  // both. The groups were made in another order, so listing them as inserted would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"", "B", "b"}));
  auto j = group_row_to_json(b);
  EXPECT_EQ(j.size(), 6u);
  // A top-level group still writes the member, as null, instead of dropping it.
  EXPECT_TRUE(j.at("parent_id").is_null());
}

TEST_F(Groups, CreateUnderMissingParentFailsWithDb) {
  // The empty string counts as an id that matches no group, not as "no parent". The comparison
  // covers the four-character prefix alone, leaving the rest of the message free.
  for (const char* parent : {"nope", ""}) EXPECT_EQ(error_of([&] { make("x", parent); }).substr(0, 4), "db: ") << parent;
  EXPECT_TRUE(pool.with([](Connection& c) { return store_list_groups(c); }).empty());
}

TEST_F(Groups, MovesThatWouldLoopAreRefusedAndWriteNothing) {
  auto a = make("A");
  auto b = make("B", a.id);
  auto c = make("C", b.id);
  const std::string descendant = "bad_param: 参数错误: 不允许把分组移动到自己的后代下";
  EXPECT_EQ(error_of([&] { move(a.id, under(a.id)); }), "bad_param: 参数错误: 父级不能是自己");
  EXPECT_EQ(error_of([&] { move(a.id, under(c.id)); }), descendant);
  // The refused move also carries a new name, so a rename written before the loop check would show
  // in the name read back below.
  EXPECT_EQ(error_of([&] { move(a.id, under(b.id), "renamed"); }), descendant);
  EXPECT_EQ(pool.with([&](Connection& k) { return store_get_group(k, a.id); }).name, "A") << "nothing written";

  // A loop among other groups (as a sync import could leave it) is refused
  // instead of walked without end.
  auto x = make("X");
  auto y = make("Y", x.id);
  // Plain SQL sets this up because the store call refuses such moves. X and Y now point at each
  // other, so a walk up from Y meets neither A nor a top-level group and needs its own way to
  // stop.
  pool.with([&](Connection& k) { k.execute("UPDATE asset_group SET parent_id = ? WHERE id = ?", y.id, x.id); });
  EXPECT_EQ(error_of([&] { move(a.id, under(y.id)); }), descendant);

  // The chain is A, B, C, and A is not below C, so this shortens the chain instead of closing it.
  EXPECT_EQ(move(c.id, under(a.id)).parent_id, a.id) << "moving a descendant up is fine";
}

TEST_F(Groups, ParentKeptWhenAbsentAndTopLevelOnRequest) {
  auto a = make("A");
  auto b = make("B", a.id);
  auto renamed = move(b.id, keep(), "B2");
  EXPECT_EQ(renamed.parent_id, a.id);
  EXPECT_EQ(renamed.name, "B2");
  EXPECT_EQ(renamed.created_at, b.created_at);
  EXPECT_FALSE(move(b.id, top()).parent_id);
  // A missing target parent surfaces as a database error, while a missing group to move, on the
  // next line, is reported as not_found.
  EXPECT_EQ(error_of([&] { move(b.id, under("nope")); }).substr(0, 4), "db: ");
  EXPECT_EQ(error_of([&] { move("nope", keep()); }), "not_found: 未找到: 分组 nope");
}

TEST_F(Groups, DeleteCascadesAndUngroupsAssetsButNotSnippets) {
  auto a = make("A");
  auto b = make("B", a.id);
  auto c = make("C", b.id);
  auto args = records::read_value<records::AssetCreateArgs>(json{{"kind", "ssh"}, {"name", "web"}, {"groupId", c.id}});
  auto asset = pool.with([&](Connection& k) { return store_create_asset(k, args, CallEntry::Local); });
  pool.with([&](Connection& k) {
    store_create_snippet(k, "s", "ls");
    // store_create_snippet is given no group here, so the link is set directly.
    k.execute("UPDATE snippet SET group_id = ?", c.id);
    store_delete_group(k, a.id);
    // An unknown id must pass quietly: an exception would leave the lambda and fail the test.
    store_delete_group(k, "nope");
  });
  EXPECT_TRUE(pool.with([](Connection& k) { return store_list_groups(k); }).empty());
  EXPECT_FALSE(pool.with([&](Connection& k) { return store_get_asset(k, asset.id); }).group_id);
  // The snippet keeps the id of a group that no longer exists, so readers of group_id must cope
  // with one that resolves to nothing.
  EXPECT_EQ(pool.with([](Connection& k) { return store_list_snippets(k); }).at(0).group_id, c.id);
}

using Snippets = Groups;

TEST_F(Snippets, StoredByteForByteListedByNameAndUpdatedWhole) {
  EXPECT_TRUE(pool.with([](Connection& c) { return store_list_snippets(c); }).empty());
  // The trailing blanks, the leading space before done, the quotes and the final newline would
  // each reveal trimming or escaping on the way in or out.
  const std::string body = "for f in *; do\n  echo \"$f\"  \n done \n";
  auto s = pool.with([&](Connection& c) { return store_create_snippet(c, "zeta", body); });
  EXPECT_EQ(s.body, body);
  EXPECT_FALSE(s.group_id);
  EXPECT_EQ(s.created_at, s.updated_at);
  pool.with([](Connection& c) {
    store_create_snippet(c, "部署", "");
    store_create_snippet(c, "Alpha", "x");
  });
  std::vector<std::string> names;
  for (const auto& r : pool.with([](Connection& c) { return store_list_snippets(c); })) names.push_back(r.name);
  // In UTF-8 the Chinese name begins with byte 0xE9, above the ASCII letters, so it comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "zeta", "部署"}));

  pool.with([&](Connection& c) {
    // Setting the time back to 1 makes a refreshed updated_at visible even when create and update
    // fall within one clock tick.
    c.execute("UPDATE snippet SET updated_at = 1, sort = 0 WHERE id = ?", s.id);
    store_update_snippet(c, s.id, "zeta2", "pwd");
    store_update_snippet(c, "nope", "n", "b");
    store_delete_snippet(c, "nope");
  });
  auto rows = pool.with([](Connection& c) { return store_list_snippets(c); });
  ASSERT_EQ(rows.size(), 3u) << "an unknown id adds nothing";
  EXPECT_EQ(rows[1].name, "zeta2");
  EXPECT_EQ(rows[1].body, "pwd");
  EXPECT_GT(rows[1].updated_at, 1);
  EXPECT_EQ(rows[1].created_at, s.created_at);
  EXPECT_EQ(snippet_row_to_json(rows[1]).size(), 7u);
}

}  // namespace
}  // namespace pelorix::store
