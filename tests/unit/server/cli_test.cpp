// The listen-address rule, the loopback test of the banner, the static-file
// path sanitiser and the hosting-platform switch.
#include <gtest/gtest.h>

#include "server/banner.hpp"
#include "server/cli.hpp"
#include "server/platform.hpp"
#include "server/static_files.hpp"

namespace pelorix {
namespace {

// The port is required and at most 65535, and names are not looked up. An IPv6 address needs
// brackets, because ::1:80 is itself a valid address and leaves the port unclear.
TEST(ListenAddressTest, AcceptsLiteralAddressesOnly) {
  struct Case {
    const char* text;
    // Comparing the printed endpoint also checks that endpoint_text puts the brackets back around
    // IPv6.
    const char* parsed;  // endpoint_text, or null when refused
  } cases[] = {
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"0.0.0.0:8080", "0.0.0.0:8080"},
      {"[::1]:9000", "[::1]:9000"},
      {"[::]:80", "[::]:80"},
      {"localhost:8080", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:", nullptr},
      {"1.2.3:80", nullptr},
      {"::1:80", nullptr},
      {"[::1]", nullptr},
  };
  for (const auto& c : cases) {
    auto ep = parse_listen_address(c.text);
    if (c.parsed) {
      ASSERT_TRUE(ep) << c.text;
      EXPECT_EQ(endpoint_text(*ep), c.parsed);
    } else {
      EXPECT_FALSE(ep) << c.text;
    }
  }
}

TEST(BannerTest, LoopbackIsOnly127SlashEightAndColonColonOne) {
  namespace ip = boost::asio::ip;
  EXPECT_TRUE(is_loopback_listen(ip::make_address("127.1.2.3")));
  EXPECT_TRUE(is_loopback_listen(ip::make_address("::1")));
  EXPECT_FALSE(is_loopback_listen(ip::make_address("0.0.0.0")));
  EXPECT_FALSE(is_loopback_listen(ip::make_address("::")));
  // Differs on purpose from address_is_loopback, which accepts this mapped form for a peer.
  EXPECT_FALSE(is_loopback_listen(ip::make_address("::ffff:127.0.0.1")));
}

// Escapes are decoded exactly once, so %252e stays the text %2e, and malformed ones such as %zz
// are kept. The refusals apply to the decoded path: /%2Fetc becomes absolute and %5C a backslash.
TEST(StaticFilesTest, SanitiserKeepsPathsInsideTheWebRoot) {
  struct Case {
    const char* raw;
    // An empty string is a valid result, the root itself, and must not be confused with null.
    const char* result;  // null when refused
  } cases[] = {
      {"/", ""},           {"/a/./b.txt", "a/./b.txt"}, {"/a%2Fb", "a/b"},     {"/%252e%252e", "%2e%2e"},
      {"/%+41", "\x04" "1"},      {"/100%", "100%"},           {"/%zz", "%zz"},       {"/../x", nullptr},
      {"/%2e%2e/x", nullptr}, {"/%2Fetc", nullptr},    {"/a\\b", nullptr},    {"/a%5Cb", nullptr},
      {"/a%00b", nullptr},  {"//x/..", nullptr},
  };
  for (const auto& c : cases) {
    auto r = sanitize_request_path(c.raw);
    if (c.result) {
      ASSERT_TRUE(r) << c.raw;
      EXPECT_EQ(*r, c.result) << c.raw;
    } else {
      EXPECT_FALSE(r) << c.raw;
    }
  }
  // In text without a head element the script goes in front of everything.
  EXPECT_EQ(inject_transport_script("<p>x</p>"), std::string(kTransportScript) + "<p>x</p>");
  EXPECT_EQ(mime_for_extension(".hidden"), "application/octet-stream");
  EXPECT_EQ(mime_for_extension("a.WOFF2"), "font/woff2");
}

// Surrounding spaces, tabs and newlines are ignored, but the rest must be the whole word.
TEST(PlatformTest, OnlyTheTrimmedPlatformWordIgnoringCaseMarksTheHostingPlatform) {
  struct Case {
    const char* value;  // null: unset
    bool hosted;
  } cases[] = {{"vantrel", true}, {"  VANTREL ", true}, {"\tVanTrel\n", true}, {"vantrel1", false},
               {"", false},       {"van trel", false},  {nullptr, false}};
  for (const auto& c : cases) {
    // The last argument overwrites the value left by the previous row.
    if (c.value) ::setenv("PELORIX_PLATFORM", c.value, 1);
    else ::unsetenv("PELORIX_PLATFORM");
    // Relies on the environment being read at every call; a cached answer would fail from the
    // fourth row on.
    auto p = detect_platform();
    EXPECT_EQ(p.platform, c.hosted ? "vantrel" : "other") << (c.value ? c.value : "(unset)");
    EXPECT_EQ(p.available, !c.hosted);
    EXPECT_EQ(p.listen_host, "0.0.0.0");
  }
  ::unsetenv("PELORIX_PLATFORM");
}

}  // namespace
}  // namespace pelorix
