// DbConnRegistry: the database console connections the process keeps
// between calls, by connection id. Only in memory; an entry lives from a
// successful db_connect until db_disconnect or the end of the process.
// The lock is held only for the map access, never while a database call
// runs.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/mysql_pool.hpp"
#include "db/redis_url.hpp"

namespace pelorix::db {

// One console connection, of one kind: a MySQL entry holds its pool (copies
// share it), a Redis entry only the settings each command connects from.
struct DbConn {
  std::shared_ptr<MysqlPool> mysql;
  std::optional<RedisSettings> redis;
};

class DbConnRegistry {
 public:
  // Replaces (and drops) an entry with the same id.
  void insert(const std::string& id, DbConn conn);
  // A copy of the entry; NotFound "数据库连接 {}".
  DbConn lookup(const std::string& id) const;
  // Removes the entry; the caller closes it after the lock is let go, so a
  // pool waiting for its borrowed connections holds up nobody else.
  std::optional<DbConn> take(const std::string& id);
  // Removes every entry (the server's stop), for the caller to close.
  std::vector<DbConn> take_all();

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, DbConn> conns_;
};

// The MySQL pool of an entry; NotFound as lookup, BadParam "该连接是 Redis"
// for a Redis entry.
std::shared_ptr<MysqlPool> resolve_db_conn(const DbConnRegistry& reg, const std::string& id);

// A copy of a Redis entry's settings, so a db_disconnect meanwhile leaves
// the caller's connection alone; NotFound as lookup, BadParam "该连接是 MySQL"
// for a MySQL entry (before anything connects).
RedisSettings resolve_redis_conn(const DbConnRegistry& reg, const std::string& id);

}  // namespace pelorix::db
