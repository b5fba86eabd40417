// Key work on a Redis console connection: one SCAN step, the inspection of
// one key (type, time to live and a bounded view of its value) and its
// expiry. Every text read back must be UTF-8; a reply of another shape, an
// error reply anywhere in it or text that is not UTF-8 is a RedisError with
// the client error text. Replies are read on the connection's loop and
// turned into their JSON text on the CPU pool when long (cpu_work, see
// runtime.hpp), as redis_command's are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/redis_connection.hpp"
#include "db/redis_reply.hpp"

namespace pelorix::db {

inline constexpr int kRedisRangeCap = 100;   // list elements and sorted-set members shown
inline constexpr int kRedisStreamCap = 50;   // stream entries shown

struct RedisScanPage {
  std::uint64_t cursor = 0;  // 0: the iteration has finished
  std::vector<std::string> keys;
};

// One SCAN cursor MATCH pattern COUNT count; Internal "SCAN 失败: {}" (a
// page whose JSON text would pass kRedisReplyBytes too).
awaitable<RedisScanPage> redis_scan_keys(RedisConnection& conn, std::uint64_t cursor, std::string pattern,
                                         std::uint64_t count);

// TYPE, TTL, then the value command of the type, as the JSON text of
// {key, keyType, ttl, value}; RedisError.
awaitable<std::string> redis_inspect_key(RedisConnection& conn, std::string key);

// EXPIRE key seconds, or PERSIST key when `seconds` is negative; the reply's
// value is ignored (0 for a missing key is still a success). RedisError.
awaitable<void> redis_set_key_ttl(RedisConnection& conn, std::string key, std::int64_t seconds);

// What of the above needs no server.

// The reply of SCAN as a page.
RedisScanPage read_scan_page(const RedisReply& r);
// The page as JSON text: [cursor, [keys]].
std::string scan_page_json(const RedisScanPage& page);
// Roughly the bytes of work scan_page_json takes, for cpu_work.
std::size_t weigh(const RedisScanPage& page);

// The command that reads a value of `type`, or none for "none" and for
// type names we do not know (a module's).
std::optional<std::vector<std::string>> value_command(std::string_view type, const std::string& key);

// What inspecting a key read: the value reply is that of the type's
// value_command (nil for a type without one).
struct RedisKeyDetail {
  std::string key;
  std::string key_type;
  std::int64_t ttl = -2;
  RedisReply value;
};

// {"key":…,"keyType":…,"ttl":…,"value":…} with the value view of the
// type: for a type without a value command null ("none") or "<type>".
// RedisError for a value reply of the wrong shape or text not UTF-8, and
// for a view whose JSON would pass kRedisReplyBytes.
std::string key_detail_json(const RedisKeyDetail& d);

}  // namespace pelorix::db
