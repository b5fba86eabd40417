// The "redis://" URL a console's target becomes, and what parsing keeps.
#include "db/redis_url.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace pelorix::db {
namespace {

// Each case builds a URL from host, port and password, compares it with the exact text, then
// parses that text back and expects the same three parts, so builder and parser check each other.
// A second list holds URLs for which the parser must throw std::invalid_argument.
TEST(RedisUrl, TargetsRoundTripThroughTheUrl) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string password;
    std::string url;
  } cases[] = {
      {"127.0.0.1", 6379, "", "redis://127.0.0.1:6379/"},
      {"cache.local", 7000, "p@ss:/#%word", "redis://:p%40ss%3A%2F%23%25word@cache.local:7000/"},
      {"::1", 6380, "x", "redis://:x@[::1]:6380/"},
  };
  for (const auto& c : cases) {
    auto url = build_redis_url(c.host, c.port, SecretBuffer(c.password));
    EXPECT_EQ(url, c.url);
    auto s = parse_redis_url(url);
    EXPECT_EQ(s.host, c.host) << url;
    EXPECT_EQ(s.port, c.port) << url;
    EXPECT_EQ(s.password.view(), c.password) << url;
  }
  EXPECT_EQ(parse_redis_url("redis://h").port, kRedisDefaultPort);
}

TEST(RedisUrl, UnusableUrlsAreRefused) {
  // Ports 0 and 65536 lie just outside the accepted range, and "/2" shows that a path after the
  // slash is refused.
  for (const char* url : {"redis://:6379/", "redis://:pw@:6379/", "http://h:1/", "redis://h:0/", "redis://h:65536/",
                          "redis://h:1/2", "not a url"})
    EXPECT_THROW(parse_redis_url(url), std::invalid_argument) << url;
}

}  // namespace
}  // namespace pelorix::db
