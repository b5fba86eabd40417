#include "db/redis_keys.hpp"

#include <charconv>
#include <cmath>
#include <type_traits>

#include "db/redis_client_error.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"

namespace pelorix::db {
namespace {

using Kind = RedisReply::Kind;

[[noreturn]] void incompatible(std::string_view reason, const RedisReply& r) {
  throw RedisError(incompatible_type_text(reason, r));
}

// Bulk and status replies are text; anything else is not.
const std::string& raw_text_of(const RedisReply& r, std::string_view reason) {
  if (r.kind != Kind::Bulk && r.kind != Kind::Status && r.kind != Kind::Ok) incompatible(reason, r);
  return r.text;
}

std::string text_of(const RedisReply& r) {
  const auto& t = raw_text_of(r, "Response type not string compatible.");
  if (!utf8_valid(t)) throw RedisError(std::string(kNotUtf8Text));
  return t;
}

template <class Int>
Int number_of(const RedisReply& r, std::string_view reason) {
  if (r.kind == Kind::Integer) {
    if (std::is_unsigned_v<Int> && r.integer < 0) incompatible(reason, r);
    return static_cast<Int>(r.integer);
  }
  const auto& t = raw_text_of(r, reason);
  Int v{};
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc{} || end != t.data() + t.size()) incompatible(reason, r);
  return v;
}

// A score as the server writes it: a decimal, "inf", "+inf" or "-inf".
double score_of(const RedisReply& r) {
  constexpr std::string_view reason = "Response type not double compatible.";
  std::string_view t = raw_text_of(r, reason);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc{} || end != t.data() + t.size()) incompatible(reason, r);
  return v;
}

const std::vector<RedisReply>& items_of(const RedisReply& r) {
  if (r.kind != Kind::Array && r.kind != Kind::Set) incompatible("Response type not array compatible.", r);
  return r.items;
}

json texts_of(const RedisReply& r) {
  json out = json::array();
  for (const auto& item : items_of(r)) out.push_back(text_of(item));
  return out;
}

// Pairs (field, value, field, value, ...); an odd count is not a hash.
const std::vector<RedisReply>& pairs_of(const RedisReply& r) {
  const auto& items = items_of(r);
  if (items.size() % 2 != 0) incompatible("Response type not hashmap compatible.", r);
  return items;
}

// One stream entry: its id, then each field=value in the server's order,
// separated by one blank and quoted nowhere ("1-0 name=ada age=36").
std::string stream_entry_text(const RedisReply& entry) {
  const auto& parts = items_of(entry);
  if (parts.size() != 2) incompatible("Response type not stream entry compatible.", entry);
  std::string out = text_of(parts[0]);
  const auto& fields = pairs_of(parts[1]);
  for (std::size_t i = 0; i < fields.size(); i += 2) out += " " + text_of(fields[i]) + "=" + text_of(fields[i + 1]);
  return out;
}

// One command, its reply free of error replies.
awaitable<RedisReply> exchange(RedisConnection& conn, std::vector<std::string> args) {
  auto reply = co_await conn.command(std::move(args));
  without_errors(reply);
  co_return reply;
}

}  // namespace

json to_json(const RedisKeyDetail& d) {
  return json{{"key", d.key}, {"keyType", d.key_type}, {"ttl", d.ttl}, {"value", d.value}};
}

RedisScanPage read_scan_page(const RedisReply& r) {
  if (r.kind != Kind::Array || r.items.size() != 2) incompatible("Response type not scan reply compatible.", r);
  RedisScanPage page;
  page.cursor = number_of<std::uint64_t>(r.items[0], "Response type not unsigned integer compatible.");
  for (const auto& k : items_of(r.items[1])) page.keys.push_back(text_of(k));
  return page;
}

std::optional<std::vector<std::string>> value_command(std::string_view type, const std::string& key) {
  using V = std::vector<std::string>;
  if (type == "string") return V{"GET", key};
  if (type == "hash") return V{"HGETALL", key};
  if (type == "set") return V{"SMEMBERS", key};
  if (type == "list") return V{"LRANGE", key, "0", std::to_string(kRedisRangeCap - 1)};
  if (type == "zset") return V{"ZRANGE", key, "0", std::to_string(kRedisRangeCap - 1), "WITHSCORES"};
  if (type == "stream") return V{"XRANGE", key, "-", "+", "COUNT", std::to_string(kRedisStreamCap)};
  return std::nullopt;
}

json value_view(std::string_view type, const RedisReply& r) {
  if (type == "string") return r.kind == Kind::Nil ? json("") : json(text_of(r));
  if (type == "hash") {
    json out = json::object();  // members in byte order of the field names
    const auto& items = pairs_of(r);
    for (std::size_t i = 0; i < items.size(); i += 2) out[text_of(items[i])] = text_of(items[i + 1]);
    return out;
  }
  if (type == "set" || type == "list") return texts_of(r);
  if (type == "zset") {
    json out = json::array();
    const auto& items = pairs_of(r);
    for (std::size_t i = 0; i < items.size(); i += 2) {
      double score = score_of(items[i + 1]);
      out.push_back({{"member", text_of(items[i])}, {"score", std::isfinite(score) ? json(score) : json(nullptr)}});
    }
    return out;
  }
  if (type == "stream") {
    json out = json::array();
    for (const auto& entry : items_of(r)) out.push_back(stream_entry_text(entry));
    return out;
  }
  if (type == "none") return nullptr;
  return "<" + std::string(type) + ">";
}

awaitable<RedisScanPage> redis_scan_keys(RedisConnection& conn, std::uint64_t cursor, std::string pattern,
                                         std::uint64_t count) {
  std::vector<std::string> args{"SCAN", std::to_string(cursor), "MATCH", std::move(pattern), "COUNT",
                                std::to_string(count)};
  std::string failure;
  try {
    auto reply = co_await exchange(conn, std::move(args));
    co_return read_scan_page(reply);
  } catch (const RedisError& e) {
    failure = e.what();
  }
  throw AppError(ErrorKind::Internal, "SCAN 失败: " + failure);
}

awaitable<RedisKeyDetail> redis_inspect_key(RedisConnection& conn, std::string key) {
  RedisKeyDetail d;
  d.key = key;
  auto type_op = exchange(conn, {"TYPE", key});
  auto type_reply = co_await std::move(type_op);
  d.key_type = text_of(type_reply);
  auto ttl_op = exchange(conn, {"TTL", key});
  auto ttl_reply = co_await std::move(ttl_op);
  d.ttl = number_of<std::int64_t>(ttl_reply, "Response type not integer compatible.");
  if (auto cmd = value_command(d.key_type, key)) {
    auto value_reply = co_await exchange(conn, std::move(*cmd));
    d.value = value_view(d.key_type, value_reply);
  } else {
    d.value = value_view(d.key_type, RedisReply::nil());
  }
  co_return d;
}

awaitable<void> redis_set_key_ttl(RedisConnection& conn, std::string key, std::int64_t seconds) {
  std::vector<std::string> args = seconds >= 0 ? std::vector<std::string>{"EXPIRE", key, std::to_string(seconds)}
                                               : std::vector<std::string>{"PERSIST", key};
  co_await exchange(conn, std::move(args));
}

}  // namespace pelorix::db
