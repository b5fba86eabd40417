// RedisReplyReader: the bytes a Redis server sends, turned into RedisReply
// values one complete reply at a time, within fixed caps.
//
// A server is a peer like any other: it may claim an array of 2^31
// elements, a bulk string of a terabyte or a status line without end. The
// protocol parser is hiredis's, but the values are built by our own reply
// functions, which count what one reply holds and refuse it as soon as a
// claim passes a cap, before anything of that size is allocated or walked.
// hiredis nests at most 7 arrays deep on its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "db/redis_reply.hpp"

struct redisReader;

namespace pelorix::db {

struct RedisReplyCaps {
  // Array elements one reply may hold, nested arrays counted together.
  std::size_t elements = 1'000'000;
  // Text one reply may hold: its bulk strings, status and error lines.
  std::size_t bytes = std::size_t{256} << 20;
  // A status, error, integer or length line; a server's are a few bytes.
  std::size_t line = std::size_t{64} << 10;
};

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
    std::size_t elements = 0;
    std::size_t bytes = 0;
    std::string failure;  // why a reply function refused, when one did
  };

 private:
  std::string failure() const;

  redisReader* reader_;
  Budget budget_;
};

}  // namespace pelorix::db
