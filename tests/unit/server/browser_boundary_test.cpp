// The browser boundary: which Host a loopback request may name, which
// Origin may act, and how the operator's lists are read.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/browser_boundary.hpp"

namespace pelorix {
namespace {

namespace ip = boost::asio::ip;

// Only a connection that came in via loopback has its Host checked. It must then be a loopback
// name or address with an optional valid port, or match the operator's list; a missing Host is
// refused like an empty one.
TEST(BrowserBoundary, LoopbackRequestsNameALoopbackOrListedHost) {
  // Entries are trimmed and compared ignoring case, and the empty one after the last comma is
  // dropped. An entry without a port matches every port, one with a port only that port.
  auto listed = browser_boundary_from("", " App.Example , tools.example:8443 ,");
  struct Case {
    bool via_loopback;
    // Empty optional means no Host header at all, which differs from a header with empty text.
    std::optional<std::string> host;
    bool accepted;
  } cases[] = {
      {true, "127.0.0.1:8080", true},
      {true, "127.8.9.10", true},
      {true, "LocalHost:1", true},
      {true, "[::1]:8080", true},
      {true, "[::1]", true},
      {true, "evil.example:8080", false},   // a rebound name
      {true, "localhost.evil.example", false},
      {true, "128.0.0.1:8080", false},
      {true, "127.1:8080", false},          // not how a browser writes an address
      {true, "[::2]:8080", false},
      {true, "::1", false},                 // an IPv6 host without brackets
      {true, "127.0.0.1:99999", false},
      {true, "", false},
      {true, std::nullopt, false},
      {true, "app.example", true},          // listed, any port
      {true, "APP.example:9000", true},
      {true, "tools.example:8443", true},   // listed with its port
      {true, "tools.example:8444", false},
      {true, "sub.app.example", false},
      {false, "evil.example", true},        // a gateway's connection keeps any Host
      {false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> host;
    // The view points into the table row, which outlives the call.
    if (c.host) host = *c.host;
    EXPECT_EQ(host_accepted(listed, c.via_loopback, host), c.accepted)
        << (c.host ? *c.host : "(none)") << " via loopback " << c.via_loopback;
  }
}

// An IPv6 socket that also takes IPv4 shows an IPv4 peer as ::ffff:a.b.c.d, so local clients may
// arrive in that form.
TEST(BrowserBoundary, LoopbackAddressesIncludeMappedIpv4) {
  EXPECT_TRUE(address_is_loopback(ip::make_address("127.0.0.1")));
  EXPECT_TRUE(address_is_loopback(ip::make_address("127.3.2.1")));
  EXPECT_TRUE(address_is_loopback(ip::make_address("::1")));
  EXPECT_TRUE(address_is_loopback(ip::make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(address_is_loopback(ip::make_address("::ffff:10.0.0.1")));
  EXPECT_FALSE(address_is_loopback(ip::make_address("10.0.0.1")));
  EXPECT_FALSE(address_is_loopback(ip::make_address("::")));
}

TEST(BrowserBoundary, OnlyTheRequestsOwnOrAListedOriginActs) {
  // Covers the repairs made while reading the list: a trailing slash, capitals in the host, and an
  // entry that is no origin at all.
  auto listed = browser_boundary_from("https://ui.example/, http://Other.example:8080, not an origin", "");
  using O = std::optional<std::string_view>;
  struct Case {
    std::string_view origin;
    // Each is empty when its header is absent. A forwarded host replaces Host, so the Host's own
    // origin is then refused; a forwarded scheme also works together with a plain Host.
    O host, forwarded_host, forwarded_proto;
    bool accepted;
  } cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", {}, {}, true},
      {"HTTP://LOCALHOST:8080", "localhost:8080", {}, {}, true},
      {"http://a.example:80", "a.example", {}, {}, true},                // default port
      {"http://127.0.0.1:9000", "127.0.0.1:8080", {}, {}, false},       // another port
      {"http://localhost:8080", "127.0.0.1:8080", {}, {}, false},       // another name
      {"https://127.0.0.1:8080", "127.0.0.1:8080", {}, {}, false},      // another scheme
      {"null", "127.0.0.1:8080", {}, {}, false},
      {"", "127.0.0.1:8080", {}, {}, false},
      {"http://127.0.0.1:8080/path", "127.0.0.1:8080", {}, {}, false},
      {"http://user@127.0.0.1:8080", "127.0.0.1:8080", {}, {}, false},
      {"http://127.0.0.1:8080", {}, {}, {}, false},                     // no Host to compare with
      // Behind a gateway: its forwarded host and scheme are the page's.
      {"https://app.example", "127.0.0.1:8080", "app.example", "https", true},
      {"https://app.example", "127.0.0.1:8080", "app.example:443, inner:1", "https, http", true},
      {"https://app.example", "127.0.0.1:8080", "app.example", {}, false},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", "app.example", {}, false},
      {"https://app.example", "app.example", {}, "https", true},
      // Listed origins act from anywhere.
      {"https://ui.example", "127.0.0.1:8080", {}, {}, true},
      {"https://ui.example:443", "127.0.0.1:8080", {}, {}, true},
      {"http://other.example:8080", "127.0.0.1:8080", {}, {}, true},
      {"http://ui.example", "127.0.0.1:8080", {}, {}, false},
  };
  for (const auto& c : cases) {
    RequestOrigin request{c.origin, c.host, c.forwarded_host, c.forwarded_proto};
    EXPECT_EQ(origin_accepted(listed, request), c.accepted)
        << c.origin << " to " << c.host.value_or("(none)") << " fwd " << c.forwarded_host.value_or("-") << " "
        << c.forwarded_proto.value_or("-");
  }
  // The list is stored in normal form, without the slash and in lower case. The unreadable entry
  // is dropped without affecting the others.
  EXPECT_EQ(listed.allowed_origins, (std::vector<std::string>{"https://ui.example", "http://other.example:8080"}));
}

// A list entry that could never match is refused at start-up, naming it.
TEST(BrowserBoundary, ListsOutOfTheirFormAreRefusedNamingTheEntry) {
  constexpr auto origins = allowed_origins_problem;
  constexpr auto hosts = allowed_hosts_problem;
  struct Case {
    // Both checks share this signature, so one table can serve them; an empty result means the
    // list is fine.
    std::optional<std::string> (*check)(std::string_view);
    std::string_view list;
    std::optional<std::string_view> bad;  // the entry named, or none
  } cases[] = {
      {origins, "https://ui.example, http://10.0.0.5:8080/, ,", {}},
      {origins, "ui.example", "ui.example"},  // no scheme
      {origins, "https://ui.example/app", "https://ui.example/app"},
      {origins, "https://a@ui.example", "https://a@ui.example"},
      {origins, "https://ui.example:99999", "https://ui.example:99999"},
      {hosts, "ops.example, OPS.example:8443, [::1]:9000, 10.0.0.5, ,", {}},
      {hosts, "http://ops.example.com", "http://ops.example.com"},
      {hosts, "ops.example.com:443", "ops.example.com:443"},  // browsers leave the default port out
      {hosts, "ok.example, ops.example:080", "ops.example:080"},
      {hosts, "ops.example/", "ops.example/"},
      {hosts, "ops.example:", "ops.example:"},
  };
  for (const auto& c : cases) {
    auto problem = c.check(c.list);
    // Must stop on a mismatch, since the check below reads the problem's text.
    ASSERT_EQ(problem.has_value(), c.bad.has_value()) << c.list << ": " << problem.value_or("");
    if (c.bad) {
      // The entry is looked for with its quotation marks, so quoting the whole list would not
      // pass: for "ok.example, ops.example:080" the message has to single out the second entry.
      EXPECT_NE(problem->find("“" + std::string(*c.bad) + "”"), std::string::npos) << *problem;
    }
  }
}

}  // namespace
}  // namespace pelorix
