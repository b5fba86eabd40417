/*
 * Keeps console connections in a map guarded by a shared mutex: lookups copy an entry under a
 * shared lock, while changes take it exclusively. The two resolve functions build on lookup and
 * refuse an entry of the other kind.
 */
#include "db/conn_registry.hpp"

#include <mutex>

#include "base/error.hpp"

namespace pelorix::db {

void DbConnRegistry::insert(const std::string& id, DbConn conn) {
  std::unique_lock lock(mu_);
  conns_.insert_or_assign(id, std::move(conn));
}

DbConn DbConnRegistry::lookup(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) throw AppError(ErrorKind::NotFound, "数据库连接 " + id);
  return it->second;
}

std::optional<DbConn> DbConnRegistry::take(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element the iterator points to.
  DbConn c = std::move(it->second);
  conns_.erase(it);
  return c;
}

std::vector<DbConn> DbConnRegistry::take_all() {
  std::unique_lock lock(mu_);
  std::vector<DbConn> all;
  all.reserve(conns_.size());
  for (auto& [id, conn] : conns_) all.push_back(std::move(conn));
  conns_.clear();
  return all;
}

std::shared_ptr<MysqlPool> resolve_db_conn(const DbConnRegistry& reg, const std::string& id) {
  DbConn c = reg.lookup(id);
  if (!c.mysql) throw AppError(ErrorKind::BadParam, "该连接是 Redis");
  return c.mysql;
}

RedisSettings resolve_redis_conn(const DbConnRegistry& reg, const std::string& id) {
  DbConn c = reg.lookup(id);
  if (!c.redis) throw AppError(ErrorKind::BadParam, "该连接是 MySQL");
  // Moves out of the local copy only, so the registry's entry keeps its settings.
  return std::move(*c.redis);
}

}  // namespace pelorix::db
