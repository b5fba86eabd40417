// RedisReply: one reply of a Redis server as this system sees it, whatever
// the protocol version, and its two texts: the console's numbered text
// (redis_value_to_text) and the one-line diagnostic form used inside error
// texts (redis_reply_diagnostic). Both are pure and cannot fail.
//
// Our connections speak RESP2, which delivers only nil, integer, bulk,
// array, status, OK and error; the other kinds are here so a reply of any
// protocol renders the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelorix::db {

struct RedisReply {
  enum class Kind : std::uint8_t {
    Nil,
    Integer,
    Bulk,       // text: the bytes
    Array,      // items
    Status,     // text: the status line
    Ok,         // the status "OK"
    Map,        // items: key, value, key, value, ...
    Attribute,  // items[0]: the carried reply (the attributes are dropped)
    Set,        // items
    Double,     // number
    Boolean,    // boolean
    Verbatim,   // text; tag: the format ("txt", "mkd")
    BigNumber,  // text: the decimal digits, "-" first when negative
    Push,       // tag: the push kind; items
    Error,      // text: the code; detail: the rest of the line, if any
  };

  Kind kind = Kind::Nil;
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  std::string text;
  std::string tag;
  std::optional<std::string> detail;
  std::vector<RedisReply> items;

  static RedisReply nil() { return {}; }
  static RedisReply of_integer(std::int64_t v);
  static RedisReply bulk(std::string bytes);
  static RedisReply array(std::vector<RedisReply> items);
  // "OK" becomes Kind::Ok, anything else Kind::Status.
  static RedisReply status(std::string line);
  // "CODE rest of line": the code up to the first blank, the rest after it.
  static RedisReply error(std::string_view line);
};

// The console text: "(nil)", numbers, bulk text (invalid UTF-8 replaced by
// U+FFFD), arrays as "1) ..." lines (nested arrays unindented), and the
// diagnostic form for attribute, set, push and error replies.
std::string redis_value_to_text(const RedisReply& r);

// The console text as a JSON string, the bytes json_dump gives for it,
// written straight from the reply (the text itself is never held) with
// `room` bytes to spare; none when it would be longer than `max_bytes`.
std::optional<std::string> redis_value_json(const RedisReply& r, std::size_t max_bytes, std::size_t room = 0);

// The diagnostic form: "int(1)", "bulk-string('\"a\"')", "array([nil])",
// "ok", "Server error: `ERR: detail`" ..., cut at `max_bytes`.
std::string redis_reply_diagnostic(const RedisReply& r, std::size_t max_bytes = SIZE_MAX);

// Roughly the bytes of work the reply is to convert, for cpu_work: counted
// only until it is clearly more than kInlineWorkBytes, so a large reply
// costs a few thousand steps to weigh.
std::size_t weigh(const RedisReply& r);

// The first error reply in `r` itself or anywhere inside it, depth first.
const RedisReply* first_error_in(const RedisReply& r);

}  // namespace pelorix::db
