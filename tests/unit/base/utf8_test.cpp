// The lossy UTF-8 repair replaces exactly what the JSON writer replaces, so
// a text reads the same whether it was repaired first or written as it came.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/utf8.hpp"

namespace pelorix {
namespace {

// What the JSON writer makes of `s`, read back.
std::string as_json_writer_repairs(const std::string& s) {
  return json::parse(json(s).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

TEST(Utf8Lossy, ReplacesWhatTheJsonWriterReplaces) {
  // Bytes around every boundary of the encoding: lead bytes of each length,
  // continuation bytes at the edges of each lead's range, bytes that start
  // nothing.
  const unsigned char alphabet[] = {'a',  0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2,
                                    0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  std::mt19937 random(7);
  for (int round = 0; round < 200000; ++round) {
    std::string s(random() % 9, '\0');
    for (auto& c : s) c = static_cast<char>(alphabet[random() % sizeof alphabet]);
    ASSERT_EQ(utf8_lossy(s), as_json_writer_repairs(s)) << testing::PrintToString(s);
    EXPECT_EQ(utf8_lossy(std::string(s)), utf8_lossy(s));
  }
  EXPECT_EQ(utf8_lossy(std::string("a\xe4\xb8\xad\xe6\x96\x87")), "a中文");
}

TEST(JsonStringBytes, IsTheLengthTheWriterWrites) {
  const std::string strings[] = {"", "plain", "quote\" back\\slash", "tab\tnl\ncr\r\b\f\x01\x1f\x7f", "中文 ✓",
                                 std::string("nul\0in", 6)};
  for (const auto& s : strings) {
    JsonWriter w;
    w.value(s);
    EXPECT_EQ(json_string_bytes(s), w.size()) << s;
  }
}

}  // namespace
}  // namespace pelorix
