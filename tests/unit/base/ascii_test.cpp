// ASCII case folding touches A-Z and a-z alone: UTF-8 text and every other
// byte pass unchanged whatever the process locale, so byte lengths hold.
#include <gtest/gtest.h>

#include <string_view>

#include "base/ascii.hpp"

namespace pelorix {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view in, lower, upper;
  } cases[] = {
      {"Content-Type: UTF-8", "content-type: utf-8", "CONTENT-TYPE: UTF-8"},
      {"\xC3\x89t\xC3\xA9 \xC4\xB0stanbul", "\xC3\x89t\xC3\xA9 \xC4\xB0stanbul", "\xC3\x89T\xC3\xA9 \xC4\xB0STANBUL"},
      {"\xC0\xDE\xE0\xFE@[`{", "\xC0\xDE\xE0\xFE@[`{", "\xC0\xDE\xE0\xFE@[`{"},  // Latin-1 letters, neighbours of A-Z, a-z
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(ascii_upper(c.in), c.upper) << c.in;
  }
}

TEST(Ascii, ComparesWithoutCase) {
  EXPECT_TRUE(ascii_iequals("SUBSCRIBE", "subscribe"));
  EXPECT_FALSE(ascii_iequals("subscribe", "subscribes"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9")) << "non-ASCII letters are not folded";
  EXPECT_TRUE(ascii_istarts_with("WWW-Authenticate: Negotiate", "www-authenticate:"));
  EXPECT_FALSE(ascii_istarts_with("WWW", "www-authenticate:"));
  EXPECT_TRUE(ascii_iends_with("backup.TAR.GZ", ".tar.gz"));
  EXPECT_FALSE(ascii_iends_with("gz", ".tar.gz"));
}

}  // namespace
}  // namespace pelorix
