// RedisReplyReader: the bytes a Redis server sends, turned into RedisReply
// values one complete reply at a time, within fixed caps.
//
// A server is a peer like any other: it may claim an array of 2^31
// elements, a bulk string of a terabyte or a status line without end. The
// protocol parser is hiredis's, but the values are built by our own reply
// functions, which count what one reply holds as it is read, each value as
// its bytes plus what a value costs us, and refuse it as soon as a claim
// passes the cap, before anything of that size is allocated or walked.
// hiredis nests at most 7 arrays deep on its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "db/redis_reply.hpp"

struct redisReader;

namespace pelorix::db {

// What one value is counted as besides its bytes: about what it takes in
// memory once read (a RedisReply).
inline constexpr std::size_t kRedisValueBytes = 160;
static_assert(sizeof(RedisReply) <= kRedisValueBytes);

// What one reply may hold, and so the text it may become.
inline constexpr std::size_t kRedisReplyBytes = std::size_t{64} << 20;

struct RedisReplyCaps {
  // One reply's values, nested arrays' elements included: the bytes of its
  // texts (bulk strings, status and error lines) and kRedisValueBytes for
  // each value.
  std::size_t bytes = kRedisReplyBytes;
  // A status, error, integer or length line; a server's are a few bytes.
  std::size_t line = std::size_t{64} << 10;
};

// "回复过大（超过 64 MiB）" for `bytes`.
std::string reply_too_large_text(std::size_t bytes);

class RedisReplyReader {
 public:
  explicit RedisReplyReader(RedisReplyCaps caps = {});
  ~RedisReplyReader();
  RedisReplyReader(const RedisReplyReader&) = delete;
  RedisReplyReader& operator=(const RedisReplyReader&) = delete;

  // Adds bytes as they came from the server.
  void feed(std::string_view bytes);

  // The next complete reply, or none until more bytes have come. Throws
  // RedisError for a protocol error or a reply past a cap ("回复过大（…）");
  // the reader is of no further use then.
  std::optional<RedisReply> next();

  // What one reply has used so far; our reply functions keep it.
  struct Budget {
    explicit Budget(RedisReplyCaps limits) : caps(limits) {}
    RedisReplyCaps caps;
    std::size_t bytes = 0;
    std::string failure;  // why a reply function refused, when one did
  };

 private:
  std::string failure() const;
  // A fresh parser in place of one whose buffer grew for a long reply:
  // hiredis keeps the buffer's room until more bytes come, which for the
  // last reply of a connection is never.
  void renew();

  redisReader* reader_;
  Budget budget_;
};

}  // namespace pelorix::db
