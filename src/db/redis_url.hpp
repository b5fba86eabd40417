// RedisSettings and the "redis://" URL they come from. db_connect builds a
// URL from a console's target and keeps what it parses to; every Redis
// command then opens its own connection from a copy. The URL is the one
// check of a target before any connection is tried (an empty host fails
// here, not at the network).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/secret_buffer.hpp"

namespace pelorix::db {

inline constexpr std::uint16_t kRedisDefaultPort = 6379;

// Where and how to connect: RESP2 and the server's default database
// always (no SELECT is ever sent), no user name.
struct RedisSettings {
  std::string host;  // without brackets for an IPv6 literal
  std::uint16_t port = kRedisDefaultPort;
  SecretBuffer password;  // empty: no AUTH
};

// "redis://{host}:{port}/", or "redis://:{password}@{host}:{port}/" with
// the password percent-encoded so the parse below returns it unchanged.
std::string build_redis_url(std::string_view host, std::uint16_t port, const SecretBuffer& password);

// The settings of a "redis://" URL; std::invalid_argument with the reason
// (English, as a client library's text) when it is not one we can use.
RedisSettings parse_redis_url(std::string_view url);

}  // namespace pelorix::db
