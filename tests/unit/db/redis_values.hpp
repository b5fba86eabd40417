// Reply values for the Redis tests.
#pragma once

#include <string>

#include "db/redis_reply.hpp"

namespace pelorix::db::test {

// A bulk string reply.
inline RedisReply b(std::string s) { return RedisReply::bulk(std::move(s)); }

}  // namespace pelorix::db::test
