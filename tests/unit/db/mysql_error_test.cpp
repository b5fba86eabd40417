// A server's bytes inside our error texts: printable, valid UTF-8, short.
#include "db/mysql_error.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace pelorix::db {
namespace {

TEST(MysqlPeerText, ShowsOnlyPrintableTextOfAFewHundredBytes) {
  // Bytes c2 85 are valid UTF-8 for U+0085, but that is a control character, so both are escaped.
  // The sequence e4 b8 lacks its third byte and is escaped too.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Table 'shop.x' doesn't exist", "Table 'shop.x' doesn't exist"},
      {"表不存在", "表不存在"},
      {"a\nFAKE LOG LINE\x1b[31m", "a\\x0aFAKE LOG LINE\\x1b[31m"},
      {std::string("\xff\xfe ok \xe4\xb8", 8), "\\xff\\xfe ok \\xe4\\xb8"},
      {"C1 \xc2\x85 end", "C1 \\xc2\\x85 end"},
  };
  for (const auto& c : cases) EXPECT_EQ(mysql_peer_text(c.in), c.out) << c.in;

  std::string long_text(10000, 'x');
  // The limit has to hold after escaping: 5000 control bytes would grow to 20000 characters at
  // four each. The 300 bytes include the ellipsis, itself three bytes.
  for (std::string in : {long_text, std::string(5000, '\x01'), std::string(3000, 'a') + std::string(3000, '\xe4')}) {
    std::string out = mysql_peer_text(in);
    EXPECT_LE(out.size(), 300u);
    EXPECT_TRUE(utf8_valid(out));
    EXPECT_TRUE(out.ends_with("…"));
  }
}

}  // namespace
}  // namespace pelorix::db
