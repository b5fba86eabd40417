// The text writer must give byte for byte what the tree writer gives, or a
// list reply would read differently from the same rows built as a tree.
#include <gtest/gtest.h>

#include "base/json_writer.hpp"

namespace pelorix {
namespace {

TEST(JsonWriter, SameTextAsTheTree) {
  const std::string strings[] = {"", "plain", "quote\" back\\slash", "tab\tnl\ncr\r\x01\x1f\x7f", "中文 ✓",
                                 std::string("bad \xff\xfe utf8 \xe4\xb8"), std::string("nul\0in", 6)};
  for (const auto& s : strings) {
    JsonWriter w;
    w.begin_object();
    w.key(s).value(s);
    w.end_object();
    EXPECT_EQ(w.take(), json_dump(json{{s, s}})) << s;
  }

  JsonWriter w;
  w.begin_array();
  w.value(std::int64_t{-9223372036854775807 - 1});
  w.value(std::optional<std::int32_t>(65535));
  w.value(true);
  w.value(std::optional<std::string>());
  w.begin_object();
  w.key("a").value(json::parse(R"({"y":[1,2.5,{}],"x":null})"));
  w.key("b").begin_array();
  w.end_array();
  w.end_object();
  w.begin_object();
  w.end_object();
  w.value(false);
  w.end_array();
  json tree = json::array({std::int64_t{-9223372036854775807 - 1}, 65535, true, nullptr,
                           {{"a", json::parse(R"({"y":[1,2.5,{}],"x":null})")}, {"b", json::array()}},
                           json::object(), false});
  EXPECT_EQ(w.take(), json_dump(tree));
}

}  // namespace
}  // namespace pelorix
