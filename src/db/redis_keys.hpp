// Key work on a Redis console connection: one SCAN step, the inspection of
// one key (type, time to live and a bounded view of its value) and its
// expiry. Every text read back must be UTF-8; a reply of another shape, an
// error reply anywhere in it or text that is not UTF-8 is a RedisError with
// the client error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/redis_connection.hpp"
#include "base/json.hpp"

namespace pelorix::db {

inline constexpr int kRedisRangeCap = 100;   // list elements and sorted-set members shown
inline constexpr int kRedisStreamCap = 50;   // stream entries shown

struct RedisScanPage {
  std::uint64_t cursor = 0;  // 0: the iteration has finished
  std::vector<std::string> keys;
};

// {key, keyType, ttl, value}
struct RedisKeyDetail {
  std::string key;
  std::string key_type;
  std::int64_t ttl = -2;
  json value;
};
json to_json(const RedisKeyDetail& d);

// One SCAN cursor MATCH pattern COUNT count; Internal "SCAN 失败: {}".
awaitable<RedisScanPage> redis_scan_keys(RedisConnection& conn, std::uint64_t cursor, std::string pattern,
                                         std::uint64_t count);

// TYPE, TTL, then the value command of the type; RedisError.
awaitable<RedisKeyDetail> redis_inspect_key(RedisConnection& conn, std::string key);

// EXPIRE key seconds, or PERSIST key when `seconds` is negative; the reply's
// value is ignored (0 for a missing key is still a success). RedisError.
awaitable<void> redis_set_key_ttl(RedisConnection& conn, std::string key, std::int64_t seconds);

// What of the above needs no server.

// The reply of SCAN as a page.
RedisScanPage read_scan_page(const RedisReply& r);

// The command that reads a value of `type`, or none for "none" and for
// type names we do not know (a module's).
std::optional<std::vector<std::string>> value_command(std::string_view type, const std::string& key);

// The value view of `type` from the reply of its value_command; for a type
// without one, null ("none") or "<type>".
json value_view(std::string_view type, const RedisReply& r);

}  // namespace pelorix::db
