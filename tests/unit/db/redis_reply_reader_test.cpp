// The reply reader: replies whole however the bytes are cut, and every
// claim a hostile server can make refused at once, never allocated or
// walked first.
#include "db/redis_reply_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "db/redis_client_error.hpp"

namespace pelorix::db {
namespace {

// The diagnostic form of every reply in `bytes`, fed `step` bytes at a time.
std::vector<std::string> replies_of(std::string_view bytes, std::size_t step, RedisReplyCaps caps = {}) {
  RedisReplyReader reader(caps);
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    reader.feed(bytes.substr(at, step));
    while (auto r = reader.next()) out.push_back(redis_reply_diagnostic(*r));
  }
  return out;
}

// The error the reader gives for `bytes`, or "" when it gives none.
std::string failure_of(std::string_view bytes, RedisReplyCaps caps = {}) {
  try {
    replies_of(bytes, bytes.size(), caps);
  } catch (const RedisError& e) {
    return e.what();
  }
  return "";
}

TEST(RedisReplyReader, RepliesComeWholeHoweverTheBytesAreCut) {
  const std::string bytes = "+OK\r\n*3\r\n$1\r\na\r\n*1\r\n:-7\r\n$-1\r\n-ERR no such key\r\n*0\r\n";
  const std::vector<std::string> expected = {
      "ok", "array([bulk-string('\"a\"'), array([int(-7)]), nil])", "Server error: `ERR: no such key`", "array([])"};
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, bytes.size()}) EXPECT_EQ(replies_of(bytes, step), expected);
}

TEST(RedisReplyReader, ClaimsPastTheCapAreRefusedAtOnce) {
  // Room for three values and 100 bytes of text.
  const RedisReplyCaps small{3 * kRedisValueBytes + 100, 16};
  struct Case {
    const char* name;
    std::string bytes;
    RedisReplyCaps caps;
    std::string error;
  } cases[] = {
      // Past an int hiredis refuses the length itself; below, ours do.
      {"2^31 elements", "*2147483648\r\n", {}, "回复过大（超过 64 MiB）"},
      {"2^31 - 1 elements", "*2147483647\r\n", {}, "回复过大（超过 64 MiB）"},
      {"2^62 bytes", "$4611686018427387904\r\n", {}, "回复过大（超过 64 MiB）"},
      {"more elements than values fit", "*" + std::to_string(kRedisReplyBytes / kRedisValueBytes) + "\r\n", {},
       "回复过大（超过 64 MiB）"},
      {"a bulk string as long as the cap", "$" + std::to_string(kRedisReplyBytes) + "\r\n", {}, "回复过大（超过 64 MiB）"},
      {"nested arrays counted together", "*2\r\n*9\r\n", small, "回复过大（超过 580 字节）"},
      {"bulk strings counted together", "*2\r\n$60\r\n" + std::string(60, 'x') + "\r\n$60\r\n" + std::string(60, 'y') + "\r\n", small,
       "回复过大（超过 580 字节）"},
      {"a bulk string's claim, before its bytes", "$1000\r\n" + std::string(200, 'x'), small, "回复过大（超过 580 字节）"},
      {"line without end", "+" + std::string(40, 'a'), small, "回复过大（一行超过 16 字节）"},
      {"type byte", "?what\r\n", {}, "Protocol error, got \"?\" as reply type byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of(c.bytes, c.caps), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
  // What fits the cap still reads, and a new reply starts a new count.
  EXPECT_EQ(replies_of("*2\r\n:1\r\n:2\r\n*2\r\n:1\r\n:2\r\n", 4, small).size(), 2u);
  // The largest bulk string that fits, read whole.
  const std::size_t most = kRedisReplyBytes - kRedisValueBytes;
  const std::string largest = "$" + std::to_string(most) + "\r\n" + std::string(most, 'v') + "\r\n";
  RedisReplyReader reader;
  for (std::size_t at = 0; at < largest.size(); at += 1 << 16) reader.feed(std::string_view(largest).substr(at, 1 << 16));
  auto got = reader.next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text.size(), most);
}

}  // namespace
}  // namespace pelorix::db
