// What a peer's bytes look like inside one of our error texts.
#include "base/peer_text.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace pelorix {
namespace {

TEST(PeerText, ShowsOnlyPrintableText) {
  const struct {
    const char* what;
    // A std::string and not a C string, so that the control byte case, built with a length of 6,
    // keeps its leading NUL and what follows it.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text unchanged", "HTTP/1.1 407 Proxy Authentication Required", "HTTP/1.1 407 Proxy Authentication Required"},
      {"Chinese unchanged", "拒绝访问", "拒绝访问"},
      {"line breaks and tabs become spaces", "a\r\nb\tc", "a  b c"},
      {"control bytes escaped", std::string("\x00\x1b[2J\x7f", 6), "\\x00\\x1B[2J\\x7F"},
      {"bytes that are not UTF-8 escaped", "\xff\xfe" "ok\xc3", "\\xFF\\xFEok\\xC3"},
      {"an overlong form is not UTF-8", "\xc0\xaf", "\\xC0\\xAF"},
      {"C1 and bidirectional overrides escaped", "a\xc2\x85" "b\xe2\x80\xae" "c", "a\\u0085b\\u202Ec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(peer_text(c.in), c.out);
  }
}

TEST(PeerText, CutsAtACharacterWithinTheLimit) {
  EXPECT_EQ(peer_text("abcdef", 6), "abcdef");  // fits exactly: no mark
  // The limit counts bytes and includes the mark, which takes three in UTF-8: of 6, three are left
  // for text.
  EXPECT_EQ(peer_text("abcdefg", 6), "abc…");
  EXPECT_EQ(peer_text("中文中文", 9), "中文…");  // never half a character
  // Escapes are not split either: 12 less the mark leaves 9, room for two escapes of four bytes
  // but not a third.
  EXPECT_EQ(peer_text(std::string(10, '\0'), 12), "\\x00\\x00…");
  std::string flood(2 << 20, '\x01');
  flood += "\xff";
  std::string shown = peer_text(flood);
  EXPECT_LE(shown.size(), kPeerTextBytes);
  // No unit here is longer than four bytes, so a correct cut lands close under the limit.
  EXPECT_GT(shown.size(), kPeerTextBytes - 8);
  EXPECT_TRUE(utf8_valid(shown));
  EXPECT_TRUE(shown.ends_with("…"));
}

}  // namespace
}  // namespace pelorix
