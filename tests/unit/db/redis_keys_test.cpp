// Scan pages and value views read from replies: shapes, caps, UTF-8.
#include "db/redis_keys.hpp"

#include <gtest/gtest.h>

#include "db/redis_client_error.hpp"
#include "db/redis_reply_reader.hpp"
#include "redis_values.hpp"

namespace pelorix::db {
namespace {

using R = RedisReply;

using test::b;
R arr(std::vector<R> items) { return R::array(std::move(items)); }

// The value view of `type` for `reply`, as the inspection's JSON text has it.
json value_view(std::string type, R reply) {
  // Goes through the JSON text and back, so a case also checks that the text parses. Key and TTL
  // are the same for every call and are checked here, which leaves the cases only the value to
  // compare.
  json detail = json::parse(key_detail_json(RedisKeyDetail{"k", std::move(type), -1, std::move(reply)}));
  EXPECT_EQ(detail["key"], "k");
  EXPECT_EQ(detail["ttl"], -1);
  return detail["value"];
}

// A call that does not throw gives a text no expected error equals, so a missing failure shows up
// in the comparison. Exceptions of other types pass through and fail the test.
std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const RedisError& e) {
    return e.what();
  }
  return "no failure";
}

// Hash and zset replies are flat lists read in pairs, field then value or member then score.
// Infinite scores become null because JSON has no infinity. A stream entry is an id with its own
// flat field list, joined into one line. A type without a view of its own shows its name in angle
// brackets, while none gives null.
TEST(RedisKeys, ValueViewsByType) {
  struct Case {
    std::string type;
    R reply;
    json value;
  } cases[] = {
      {"string", b("a b"), "a b"},
      {"string", R::nil(), ""},  // the key vanished after TYPE
      {"hash", arr({b("b"), b("2"), b("a"), b("1"), b("c"), b("3")}), {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      // A field a hostile server sends twice keeps its last value.
      {"hash", arr({b("f"), b("1"), b("g"), b("2"), b("f"), b("3")}), {{"f", "3"}, {"g", "2"}}},
      {"set", arr({b("x"), b("y")}), {"x", "y"}},
      {"list", arr({}), json::array()},
      {"zset", arr({b("m"), b("1.5"), b("top"), b("inf"), b("low"), b("-inf")}),
       {{{"member", "m"}, {"score", 1.5}}, {{"member", "top"}, {"score", nullptr}}, {{"member", "low"}, {"score", nullptr}}}},
      {"stream", arr({arr({b("1-0"), arr({b("name"), b("ada"), b("age"), b("36")})})}), {"1-0 name=ada age=36"}},
      {"none", R::nil(), nullptr},
      {"ReJSON-RL", R::nil(), "<ReJSON-RL>"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_view(c.type, c.reply), c.value) << c.type;
}

TEST(RedisKeys, AViewWhoseTextWouldPassTheCapIsRefused) {
  // Fits as read (one value and its bytes), not as text: every byte a
  // six-byte escape.
  R controls = b(std::string(kRedisReplyBytes / 6, '\x01'));
  // With the cap at 67108864 bytes, the value has 11184810 bytes and its escapes take 67108860.
  // The quotes add two more, and the rest of the object takes the text past the cap.
  EXPECT_EQ(failure_of([&] { key_detail_json(RedisKeyDetail{"k", "string", -1, controls}); }),
            "回复过大（超过 64 MiB）");
  // The cursor is written as a number ahead of the keys, and a quote inside a key is escaped.
  auto page = scan_page_json(RedisScanPage{7, {"a", "b\"c"}});
  EXPECT_EQ(page, R"([7,["a","b\"c"]])");
}

TEST(RedisKeys, ValueCommandsAreBoundedAndExactlyTyped) {
  using V = std::vector<std::string>;
  // The end index of LRANGE and ZRANGE is inclusive, so 0 to 99 asks for at most 100 elements.
  EXPECT_EQ(value_command("list", "k"), (V{"LRANGE", "k", "0", "99"}));
  EXPECT_EQ(value_command("zset", "k"), (V{"ZRANGE", "k", "0", "99", "WITHSCORES"}));
  // The range from - to + covers the whole stream, so only COUNT bounds this reply.
  EXPECT_EQ(value_command("stream", "k"), (V{"XRANGE", "k", "-", "+", "COUNT", "50"}));
  EXPECT_EQ(value_command("String", "k"), std::nullopt);  // type names compare case-sensitively
  EXPECT_EQ(value_command("none", "k"), std::nullopt);
}

TEST(RedisKeys, ScanPagesAndTheirFailures) {
  // The cursor arrives as a bulk string and is parsed to an unsigned number, which is why -1 is
  // refused further down.
  auto page = read_scan_page(arr({b("17"), arr({b("a"), b("b")})}));
  EXPECT_EQ(page.cursor, 17u);
  EXPECT_EQ(page.keys, (std::vector<std::string>{"a", "b"}));
  // An empty page is no failure and does not end a scan: Redis may return no keys with a cursor
  // other than 0.
  EXPECT_TRUE(read_scan_page(arr({b("5"), arr({})})).keys.empty());

  // One key that is not UTF-8 fails the whole page; it is neither skipped nor repaired.
  EXPECT_EQ(failure_of([] { read_scan_page(arr({b("0"), arr({b(std::string("\xff", 1))})})); }),
            "Cannot convert from UTF-8- TypeError");
  EXPECT_EQ(failure_of([] { read_scan_page(R::of_integer(3)); }),
            "Response was of incompatible type - TypeError: \"Response type not scan reply compatible.\" (response "
            "was int(3))");
  // The error quotes the cursor element alone, not the page around it.
  EXPECT_EQ(failure_of([] { read_scan_page(arr({b("-1"), arr({})})); }),
            "Response was of incompatible type - TypeError: \"Response type not unsigned integer compatible.\" "
            "(response was bulk-string('\"-1\"'))");
  EXPECT_EQ(failure_of([] { value_view("string", R::of_integer(1)); }),
            "Response was of incompatible type - TypeError: \"Response type not string compatible.\" (response was "
            "int(1))");
  // The byte c3 opens a two-byte sequence that never ends, so hash values are held to the same
  // UTF-8 rule as keys.
  EXPECT_EQ(failure_of([] { value_view("hash", arr({b("f"), b(std::string("\xc3", 1))})); }),
            "Cannot convert from UTF-8- TypeError");
}

}  // namespace
}  // namespace pelorix::db
