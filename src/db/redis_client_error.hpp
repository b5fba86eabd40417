// The client error texts of the Redis console: what goes inside "Redis 命令失败: {}",
// "SCAN 失败: {}" and the rest. hiredis makes none of these; they are ours,
// in one place, so every command words a failure the same way.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "db/redis_reply.hpp"

namespace pelorix::db {

// A failed Redis exchange; what() is the client error text, without any
// command's prefix.
struct RedisError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An error reply: "An error was signalled by the server - ResponseError: ..."
// for the codes a client classifies, "CODE: rest" for any other.
std::string server_error_text(const RedisReply& error);

// A reply of another shape than the one asked for: "Response was of
// incompatible type - TypeError: \"{reason}\" (response was {diagnostic})".
std::string incompatible_type_text(std::string_view reason, const RedisReply& got);

// Text that had to be UTF-8 and was not.
inline constexpr std::string_view kNotUtf8Text = "Cannot convert from UTF-8- TypeError";

// RedisError with the server's text when an error reply stands anywhere in
// `r`; `r` unchanged otherwise.
const RedisReply& without_errors(const RedisReply& r);

}  // namespace pelorix::db
