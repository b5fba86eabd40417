// A tree built within a budget: the same value as the unbudgeted reader
// while it fits, none once it would not, and a count that does not fall
// short of what the tree really takes on the heap.
#include <gtest/gtest.h>

#include <malloc.h>

#include <string>

#include "records/budgeted_tree.hpp"
#include "records/json_text.hpp"

namespace pelorix::records {
namespace {

std::string repeated(std::string_view open, std::string_view item, std::size_t n, std::string_view close) {
  std::string out(open);
  for (std::size_t i = 0; i < n; ++i) (out += i ? "," : "") += item;
  return out += close;
}

// Shapes whose tree outweighs their text in different ways.
const std::string kShapes[] = {
    repeated("[", "0", 5000, "]"),
    repeated("[", R"({"a":1})", 2000, "]"),
    repeated("{", R"("k":"v")", 1, "}"),
    repeated("[", R"("a string longer than the short buffer")", 2000, "]"),
    repeated(R"({"path":"/etc/hosts","v":[)", "[]", 3000, "]}"),
    R"({"k\u0065y": [1, 2.5, -3, true, null, "x"], "key": {"deep": [[[{}]]]}, "a long key beyond fifteen bytes": 1})",
};

TEST(BudgetedTree, GivesTheSameValueWhileItFitsAndNoneOnceItWouldNot) {
  for (const auto& text : kShapes) {
    std::string_view checked = check_text(text);
    auto built = checked_to_json_within(checked, 64u << 20);
    ASSERT_TRUE(built) << text.substr(0, 40);
    EXPECT_EQ(*built, parse_json_text(text)) << text.substr(0, 40);
    EXPECT_FALSE(checked_to_json_within(checked, 100)) << text.substr(0, 40);
  }
  EXPECT_EQ(checked_to_json_within("5", 0), json(5));  // a scalar takes only its slot
}

TEST(BudgetedTree, TheCountIsNoLessThanTheHeapTheTreeTakes) {
  for (const auto& text : kShapes) {
    // A small tree is served from the allocator's per-thread cache, which
    // its count of blocks in use does not see.
    if (text.size() < 1000) continue;
    std::string_view checked = check_text(text);
    const auto before = mallinfo2().uordblks;
    std::size_t heap = 0;
    {
      auto tree = checked_to_json_within(checked, SIZE_MAX);
      heap = mallinfo2().uordblks - before;
    }
    if (heap == 0) GTEST_SKIP() << "this allocator does not report its use";
    EXPECT_FALSE(checked_to_json_within(checked, heap - 1)) << heap << " " << text.substr(0, 40);
    EXPECT_TRUE(checked_to_json_within(checked, 2 * heap)) << heap << " " << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace pelorix::records
