/*
 * Turns key-browsing requests into Redis commands and their replies into scan pages or JSON text.
 * A reply is first searched for error replies, then read by small helpers that throw RedisError on
 * a wrong shape, so the writers above them handle only well-formed data. Inspecting a key takes up
 * to three separate commands (type, time to live, value) with no transaction around them, so the
 * key may change or vanish in between. Scanning rewords a RedisError as an AppError; inspecting
 * and setting a time to live let it through to the caller.
 */
#include "db/redis_keys.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>

#include "base/command_result.hpp"
#include "base/error.hpp"
#include "base/json_writer.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "db/redis_client_error.hpp"
#include "db/redis_reply_reader.hpp"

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

// Text bound for JSON has to be UTF-8, so a single invalid name or value fails the whole reply
// rather than being altered.
const std::string& text_of(const RedisReply& r) {
  const auto& t = raw_text_of(r, "Response type not string compatible.");
  if (!utf8_valid(t)) throw RedisError(std::string(kNotUtf8Text));
  return t;
}

// Takes an integer reply or decimal text, as SCAN sends its cursor as text. The whole text must be
// used up: "17" gives 17, while "17x", an empty text or a number too large for Int is refused.
template <class Int>
Int number_of(const RedisReply& r, std::string_view reason) {
  if (r.kind == Kind::Integer) {
    // Cast to an unsigned type, -1 would wrap to a huge value.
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
  // from_chars reads a leading minus but not a plus, so "+inf" is parsed as "inf".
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

void write_texts(JsonWriter& w, const RedisReply& r) {
  w.begin_array();
  for (const auto& item : items_of(r)) w.value(text_of(item));
  w.end_array();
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

// One command, its reply as it came.
awaitable<RedisReply> exchange(RedisConnection& conn, std::vector<std::string> args) {
  // No deadline is given, so the connection's response time-out applies if it has one.
  auto send = conn.command(std::move(args));
  co_return co_await std::move(send);
}

// The JSON text a value view takes, about: each text's JSON and a little
// for each value, so a long view is written into room made once.
std::size_t view_room(const RedisReply& r) {
  // Counts recursively, 32 for the reply itself and for each nested one: an array of three texts
  // takes 4 x 32 = 128 bytes besides the texts.
  std::size_t room = 32 + json_string_bytes(r.text);
  for (const auto& item : r.items) room += view_room(item);
  return room;
}

[[noreturn]] void too_large() { throw RedisError(reply_too_large_text(kRedisReplyBytes)); }

// The JSON text of a scan page takes this much.
std::size_t scan_page_room(const RedisScanPage& page) {
  // The 64 covers the brackets and the cursor, at most 20 digits; the 1 added for each key is its
  // comma.
  std::size_t room = 64;
  for (const auto& k : page.keys) room += json_string_bytes(k) + 1;
  return room;
}

// The value view of `type` from the reply of its value_command; for a type
// without one, null ("none") or "<type>".
void write_value_view(JsonWriter& w, std::string_view type, const RedisReply& r) {
  if (type == "string") {
    // The key can expire between TYPE and GET; the nil reply is then shown as an empty text.
    if (r.kind == Kind::Nil) w.value("");
    else w.value(text_of(r));
  } else if (type == "hash") {
    // Members in byte order of the field names, a field given twice taking
    // its last value, as in a JSON object.
    const auto& items = pairs_of(r);
    // Holds the position of each field in items, so sorting moves small indexes and leaves the
    // replies in place.
    std::vector<std::size_t> fields;
    for (std::size_t i = 0; i < items.size(); i += 2) {
      // Called only for the check: both texts are read directly below, where nothing tests them
      // again.
      text_of(items[i]);
      text_of(items[i + 1]);
      fields.push_back(i);
    }
    // Must be stable: equal names keep the server's order, so the last of a run holds the last
    // value.
    std::stable_sort(fields.begin(), fields.end(),
                     [&](std::size_t a, std::size_t b) { return items[a].text < items[b].text; });
    w.begin_object();
    for (std::size_t k = 0; k < fields.size(); ++k) {
      // For a=1, b=2, a=3 the sorted positions are 0, 4, 2; position 0 is skipped because 4 has
      // the same name, leaving a=3 and b=2.
      if (k + 1 < fields.size() && items[fields[k]].text == items[fields[k + 1]].text) continue;
      w.key(items[fields[k]].text).value(items[fields[k] + 1].text);
    }
    w.end_object();
  } else if (type == "set" || type == "list") {
    write_texts(w, r);
  } else if (type == "zset") {
    const auto& items = pairs_of(r);
    w.begin_array();
    for (std::size_t i = 0; i < items.size(); i += 2) {
      double score = score_of(items[i + 1]);
      w.begin_object();
      w.key("member").value(text_of(items[i]));
      w.key("score");
      // JSON has no infinity, so such a score becomes null.
      if (std::isfinite(score)) w.value(json(score));
      else w.value(nullptr);
      w.end_object();
    }
    w.end_array();
  } else if (type == "stream") {
    w.begin_array();
    for (const auto& entry : items_of(r)) w.value(stream_entry_text(entry));
    w.end_array();
  } else if (type == "none") {
    w.value(nullptr);
  } else {
    w.value("<" + std::string(type) + ">");
  }
}

}  // namespace

RedisScanPage read_scan_page(const RedisReply& r) {
  if (r.kind != Kind::Array || r.items.size() != 2) incompatible("Response type not scan reply compatible.", r);
  RedisScanPage page;
  page.cursor = number_of<std::uint64_t>(r.items[0], "Response type not unsigned integer compatible.");
  for (const auto& k : items_of(r.items[1])) page.keys.push_back(text_of(k));
  return page;
}

// The 16 for each key keeps many short names from weighing nothing: "ab" and an empty name weigh
// 18 + 16 = 34.
std::size_t weigh(const RedisScanPage& page) {
  std::size_t weight = 0;
  for (const auto& k : page.keys) weight += k.size() + 16;
  return weight;
}

std::string scan_page_json(const RedisScanPage& page) {
  JsonWriter w(scan_page_room(page) + CommandResult::kEnvelopeRoom);
  w.begin_array();
  w.value(page.cursor);
  w.begin_array();
  for (const auto& k : page.keys) w.value(k);
  w.end_array();
  w.end_array();
  return w.take();
}

std::optional<std::vector<std::string>> value_command(std::string_view type, const std::string& key) {
  using V = std::vector<std::string>;
  if (type == "string") return V{"GET", key};
  if (type == "hash") return V{"HGETALL", key};
  if (type == "set") return V{"SMEMBERS", key};
  // Both ends of the range are inclusive, hence the minus one: a cap of 100 would ask for 0 to 99.
  // HGETALL and SMEMBERS take no range, so those replies come whole.
  if (type == "list") return V{"LRANGE", key, "0", std::to_string(kRedisRangeCap - 1)};
  if (type == "zset") return V{"ZRANGE", key, "0", std::to_string(kRedisRangeCap - 1), "WITHSCORES"};
  if (type == "stream") return V{"XRANGE", key, "-", "+", "COUNT", std::to_string(kRedisStreamCap)};
  return std::nullopt;
}

std::string key_detail_json(const RedisKeyDetail& d) {
  const std::size_t room = view_room(d.value) + json_string_bytes(d.key) + json_string_bytes(d.key_type) + 64;
  // Tested before anything is written, because escaping can make the JSON much longer than the
  // reply: one control byte may take six characters.
  if (room > kRedisReplyBytes) too_large();
  JsonWriter w(room + CommandResult::kEnvelopeRoom);
  w.begin_object();
  w.key("key").value(d.key);
  w.key("keyType").value(d.key_type);
  w.key("ttl").value(d.ttl);
  w.key("value");
  // A wrong shape throws from in here with the object half written; the writer is local, so the
  // partial text is dropped with it.
  write_value_view(w, d.key_type, d.value);
  w.end_object();
  return w.take();
}

awaitable<RedisScanPage> redis_scan_keys(RedisConnection& conn, std::uint64_t cursor, std::string pattern,
                                         std::uint64_t count) {
  std::vector<std::string> args{"SCAN", std::to_string(cursor), "MATCH", std::move(pattern), "COUNT",
                                std::to_string(count)};
  std::string failure;
  try {
    auto send = exchange(conn, std::move(args));
    auto reply = co_await std::move(send);
    auto decoding = cpu_work(std::move(reply), [](RedisReply& r) {
      // Has to come first, or a server error would be reported as a reply of the wrong type and
      // its text lost.
      without_errors(r);
      auto page = read_scan_page(r);
      // The reply fitted its own cap, but the page's JSON may not once its keys are escaped.
      if (scan_page_room(page) > kRedisReplyBytes) too_large();
      return page;
    });
    co_return co_await std::move(decoding);
  } catch (const RedisError& e) {
    failure = e.what();
  }
  throw AppError(ErrorKind::Internal, "SCAN 失败: " + failure);
}

awaitable<std::string> redis_inspect_key(RedisConnection& conn, std::string key) {
  RedisKeyDetail d;
  d.key = key;
  auto type_op = exchange(conn, {"TYPE", key});
  auto type_reply = co_await std::move(type_op);
  auto type_text = cpu_work(std::move(type_reply), [](RedisReply& r) {
    without_errors(r);
    return text_of(r);
  });
  // Needed before the value can be asked for, since the type picks the command.
  d.key_type = co_await std::move(type_text);
  auto ttl_op = exchange(conn, {"TTL", key});
  auto ttl_reply = co_await std::move(ttl_op);
  auto ttl_number = cpu_work(std::move(ttl_reply), [](RedisReply& r) {
    without_errors(r);
    return number_of<std::int64_t>(r, "Response type not integer compatible.");
  });
  // Kept as the server gives it, with -1 for a key that never expires and -2 for one that is gone.
  d.ttl = co_await std::move(ttl_number);
  // A type without a command sends nothing more; d.value stays a default reply, which the view for
  // such types never reads.
  if (auto cmd = value_command(d.key_type, key)) {
    auto value_op = exchange(conn, std::move(*cmd));
    d.value = co_await std::move(value_op);
  }
  // Taken out in a statement of its own: moving d.value and d within one call would have no fixed
  // order, and the value could already have left with d. The work puts it back before writing.
  auto value = std::move(d.value);
  auto writing = cpu_work(std::move(value), [d = std::move(d)](RedisReply& r) mutable {
    // If the key was replaced by one of another type after TYPE, the server's error surfaces here.
    without_errors(r);
    d.value = std::move(r);
    return key_detail_json(d);
  });
  co_return co_await std::move(writing);
}

awaitable<void> redis_set_key_ttl(RedisConnection& conn, std::string key, std::int64_t seconds) {
  // Zero goes to EXPIRE, which removes the key at once; a negative number drops the time to live
  // and keeps the key.
  std::vector<std::string> args = seconds >= 0 ? std::vector<std::string>{"EXPIRE", key, std::to_string(seconds)}
                                               : std::vector<std::string>{"PERSIST", key};
  auto send = exchange(conn, std::move(args));
  auto reply = co_await std::move(send);
  // Only an error reply fails the call. The number in the reply is not looked at, so a missing
  // key, answered with 0, completes normally.
  without_errors(reply);
}

}  // namespace pelorix::db
