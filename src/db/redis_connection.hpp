// RedisConnection: one open connection to a Redis server, on which any
// number of coroutines may send commands at once (replies come back in the
// order the commands went out, so they share it without waiting on one
// another). A blocking command (BLPOP q 0) holds only its own caller: the
// connection is driven by the I/O context, never by a thread of its own.
// Whatever the server sends, it can only fail this connection: a reply
// nobody asked for, or one past the caps of redis_reply_reader.hpp, closes
// it with a RedisError for every command still waiting.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/redis_reply.hpp"
#include "db/redis_url.hpp"
#include "base/runtime.hpp"

namespace pelorix::db {

// What the console commands allow for connecting (name lookup, TCP and
// AUTH together; db_connect's PING too). Their replies are never bounded in
// time: BLPOP q 0 may wait for as long as it likes.
inline constexpr std::chrono::milliseconds kRedisConsoleConnectTimeout{10000};

class RedisLink;

class RedisConnection {
 public:
  explicit RedisConnection(std::shared_ptr<RedisLink> link);
  // Closes the connection; commands still waiting fail.
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends `args` (the name, then its arguments, each one bulk string as it
  // is) and returns the reply, error replies included. RedisError when the
  // connection fails or `deadline` (else the response time-out) passes
  // first; the connection is then closed for every command on it. A
  // subscribing command (SUBSCRIBE, PSUBSCRIBE, SSUBSCRIBE, MONITOR) gets
  // its first reply, then the connection closes: later commands on it fail
  // with "Connection closed".
  awaitable<RedisReply> command(std::vector<std::string> args,
                                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  std::shared_ptr<RedisLink> link_;
};

// Resolves the host, connects (each address in turn) and sends AUTH with
// the password when there is one; no time-out when none is given. Takes
// its own copy of the settings: a coroutine must not hold the caller's.
// Internal "Redis 连接失败: {}" with the client error text.
awaitable<std::shared_ptr<RedisConnection>> redis_open_connection(
    RedisSettings settings, std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt,
    std::optional<std::chrono::milliseconds> response_timeout = std::nullopt);

}  // namespace pelorix::db
