// Workspace layout: the revision rule, the guarded write and its refusal.
#include <gtest/gtest.h>

#include <string>

#include "base/error.hpp"
#include "session/layout.hpp"
#include "store/settings.hpp"
#include "vault/vault_fixture.hpp"

namespace pelorix::session {
namespace {

class LayoutTest : public vault::testing::VaultTest {
 protected:
  json get() {
    return pool().with([](store::Connection& c) { return layout_read(c); });
  }
  // The text is parsed before the transaction opens, so a text that does not parse throws here and
  // layout_write is not reached.
  LayoutPutResult put(const std::string& text, std::int64_t based_on) {
    json data = layout_parse_data(text);
    return pool().transact([&](store::Connection& c) { return layout_write(c, data, based_on); });
  }
};

TEST(LayoutRevision, StoredRevisionReadsByTheRule) {
  struct Case {
    const char* stored;
    std::int64_t revision;
  };
  // The edge is the range of a signed 64-bit integer: 9223372036854775807 is kept, one more reads
  // as 0. A negative integer is kept as it stands, while a fraction, a string, a missing key or
  // trailing text gives 0.
  const Case cases[] = {
      {R"({"revision":7,"data":1})", 7},
      {R"({"revision":-3})", -3},
      {R"({"revision":9223372036854775807})", 9223372036854775807},
      {R"({"revision":9223372036854775808})", 0},
      {R"({"revision":2.5})", 0},
      {R"({"revision":"4"})", 0},
      {R"({"data":{}})", 0},
      {R"([1,2])", 0},
      {"not json", 0},
      {R"({"revision":1} x)", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(layout_revision_of(c.stored), c.revision) << c.stored;
}

TEST_F(LayoutTest, SavesInOrderAndRefusesAStaleRevision) {
  EXPECT_EQ(get(), (json{{"revision", 0}, {"updatedAt", 0}, {"data", nullptr}}));

  auto first = put(R"({"panes":[1,2]})", 0);
  EXPECT_TRUE(first.saved);
  EXPECT_EQ(first.revision, 1);
  EXPECT_FALSE(first.conflict);
  auto doc = get();
  EXPECT_EQ(doc["revision"], 1);
  EXPECT_EQ(doc["data"], json::parse(R"({"panes":[1,2]})"));
  EXPECT_GT(doc["updatedAt"].get<std::int64_t>(), 0);

  // Based on 0 while 1 is stored, so it is refused. The result carries the stored revision 1, not
  // the 0 that was sent.
  auto stale = put(R"({"panes":[]})", 0);
  EXPECT_FALSE(stale.saved);
  EXPECT_TRUE(stale.conflict);
  EXPECT_EQ(stale.revision, 1);
  EXPECT_EQ(get()["data"], json::parse(R"({"panes":[1,2]})"));

  EXPECT_EQ(put("[3]", 1).revision, 2);
  EXPECT_EQ(get()["data"], json::parse("[3]"));
}

TEST_F(LayoutTest, AnyJsonValueIsALayout) {
  // Follows the stored revision: the first save is based on 0, the second on 1. A failed save
  // would put it out of step, hence the ASSERT in the loop.
  std::int64_t rev = 0;
  for (const char* text : {"42", R"("text")", "[1,{}]", "null"}) {
    ASSERT_TRUE(put(text, rev).saved) << text;
    ++rev;
    EXPECT_EQ(get()["data"], json::parse(text)) << text;
  }
}

TEST_F(LayoutTest, ABadDocumentIsRefusedAndNothingStored) {
  // Balanced brackets, so the syntax is fine and the nesting depth alone is the reason to refuse
  // it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& text : {std::string("{} x"), std::string("{"), std::string(""), deep}) {
    try {
      layout_parse_data(text);
      ADD_FAILURE() << "accepted: " << text.substr(0, 20);
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::BadParam);
      // rfind from position 0 can match only at the start, so this pins the prefix and leaves the
      // parser's own detail free.
      EXPECT_EQ(e.text().rfind("布局不是合法 JSON: ", 0), 0u) << e.text();
    }
  }
  EXPECT_EQ(get()["revision"], 0);
}

TEST_F(LayoutTest, AStoredValueThatIsNoLayoutCountsAsRevisionZero) {
  // Written straight to the setting, past layout_write. The row exists, so updatedAt is above 0
  // here, unlike in an empty store.
  put_setting("layout.workspace", "garbage");
  auto doc = get();
  EXPECT_EQ(doc["revision"], 0);
  EXPECT_TRUE(doc["data"].is_null());
  EXPECT_GT(doc["updatedAt"].get<std::int64_t>(), 0);
  EXPECT_TRUE(put(R"({"a":1})", 0).saved);
  EXPECT_EQ(get()["revision"], 1);
}

}  // namespace
}  // namespace pelorix::session
