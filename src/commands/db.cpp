// The database console commands: connections (db_connect, db_disconnect),
// MySQL schema browsing and queries. The connection table and the MySQL
// and Redis work live in src/db/; the Redis console's own commands are in
// redis.cpp.
#include "commands/app_state.hpp"
#include "commands/bodies.hpp"
#include "db/conn_registry.hpp"
#include "db/mysql_query.hpp"
#include "db/redis_client_error.hpp"
#include "db/redis_connection.hpp"
#include "server/error.hpp"
#include "session/connect_settings.hpp"
#include "store/assets.hpp"
#include "store/ids.hpp"

namespace pelorix::commands {
namespace {

constexpr std::uint64_t kQueryTimeoutDefaultMs = 30000;
constexpr std::string_view kDefaultSchema = "public";

const char* const kColumnsSql =
    "SELECT column_name, data_type, is_nullable, column_key, column_default, extra\n"
    "         FROM information_schema.columns WHERE table_schema = ? AND table_name = ? ORDER BY ordinal_position";
const char* const kIndexesSql =
    "SELECT index_name, non_unique, seq_in_index, column_name\n"
    "         FROM information_schema.statistics WHERE table_schema = ? AND table_name = ? ORDER BY index_name, "
    "seq_in_index";

// The target both sources reduce to.
struct DbTarget {
  std::string kind;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string user;
  SecretBuffer password;
  std::optional<std::string> database;
};

awaitable<DbTarget> target_of(const CallRecord& call, records::DbConnectArgs& args) {
  DbTarget t;
  if (args.asset_id) {
    const auto& pool = store_pool(call.state);
    auto asset = co_await store::store_get_asset(pool, *args.asset_id);
    auto opts = store::asset_parse_options(asset.options_json);
    if (auto it = opts.find("database"); it != opts.end() && it->second.is_string())
      t.database = it->second.get<std::string>();
    session::CredentialSource creds{pool, call.state.vault};
    auto secret = co_await session::session_load_credentials(creds, asset);
    t.kind = asset.kind;
    t.host = asset.host.value_or("");
    if (asset.port && *asset.port >= 0 && *asset.port <= 65535) t.port = static_cast<std::uint16_t>(*asset.port);
    t.user = asset.username.value_or("");
    if (secret) t.password = std::move(*secret);
    co_return t;
  }
  if (!args.inline_db) throw AppError(ErrorKind::BadParam, "需要 assetId 或 inline 参数");
  auto& in = *args.inline_db;
  t.kind = in.kind;
  t.host = in.host;
  t.port = in.port;
  t.user = in.username.value_or("");
  if (in.password) {
    t.password = SecretBuffer(*in.password);
    wipe_string(*in.password);
  }
  t.database = in.database;
  co_return t;
}

// Table and schema names in db_columns: 1 to 64 of A-Z a-z 0-9 _ $.
bool is_valid_identifier(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$'))
      return false;
  return true;
}

json text_or(const std::optional<std::string>& v, json fallback) { return v ? json(*v) : std::move(fallback); }

std::int64_t integer_or(const std::optional<std::string>& v, std::int64_t fallback) {
  if (!v) return fallback;
  try {
    std::size_t used = 0;
    long long n = std::stoll(*v, &used);
    return used == v->size() ? n : fallback;
  } catch (...) {
    return fallback;
  }
}

json first_column(const std::vector<std::vector<std::optional<std::string>>>& rows) {
  json out = json::array();
  for (const auto& r : rows)
    if (!r.empty()) out.push_back(r[0].value_or(""));
  return out;
}

// The settings a Redis entry keeps: the URL of the target (user name and
// database play no part), parsed, then tried once with a PING.
awaitable<db::RedisSettings> redis_target(DbTarget t) {
  std::string url = db::build_redis_url(t.host, t.port.value_or(db::kRedisDefaultPort), t.password);
  db::RedisSettings settings;
  try {
    settings = db::parse_redis_url(url);
  } catch (const std::invalid_argument& e) {
    wipe_string(url);
    throw AppError(ErrorKind::Internal, std::string("Redis URL 无效: ") + e.what());
  }
  wipe_string(url);
  auto open = db::redis_open_connection(settings, db::kRedisConsoleConnectTimeout);  // named first (see runtime.hpp)
  auto conn = co_await std::move(open);
  std::string failure;
  try {
    auto ping = conn->command({"PING"});
    auto reply = co_await std::move(ping);
    db::without_errors(reply);
  } catch (const db::RedisError& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw AppError(ErrorKind::Internal, "Redis PING 失败: " + failure);
  co_return settings;
}

}  // namespace

awaitable<json> db_connect(const CallRecord& call, records::DbConnectArgs args) {
  auto& reg = db_conns(call.state);
  DbTarget t = co_await target_of(call, args);
  std::string id = store::store_new_id();
  if (t.kind == "mysql") {
    db::MysqlParams p{t.host, t.port.value_or(3306), t.user, std::move(t.password), t.database};
    auto pool = co_await db::mysql_connect(std::move(p));
    reg.insert(id, db::DbConn{std::move(pool), std::nullopt});
  } else if (t.kind == "redis") {
    auto settings = co_await redis_target(std::move(t));
    reg.insert(id, db::DbConn{nullptr, std::move(settings)});
  } else {
    throw AppError(ErrorKind::BadParam, "不支持的数据库类型 " + t.kind);
  }
  co_return json{{"connId", id}};
}

awaitable<json> db_disconnect(const CallRecord& call, std::string conn_id) {
  auto removed = db_conns(call.state).take(conn_id);
  if (removed && removed->mysql) {
    // Waits for borrowed connections to come back: off the I/O threads, and
    // after the registry's lock is let go.
    auto pool = removed->mysql;
    auto closing = offload_to(remote_pool(), [pool] { pool->close(); });  // named first (see runtime.hpp)
    co_await std::move(closing);
  }
  co_return nullptr;
}

awaitable<json> db_schemas(const CallRecord& call, std::string conn_id) {
  auto pool = db::resolve_db_conn(db_conns(call.state), conn_id);
  auto read = db::mysql_catalogue(pool, "SHOW DATABASES", {});  // named first (see runtime.hpp)
  auto rows = co_await std::move(read);
  co_return first_column(rows);
}

awaitable<json> db_tables(const CallRecord& call, std::string conn_id, std::optional<std::string> schema) {
  auto pool = db::resolve_db_conn(db_conns(call.state), conn_id);
  auto read = db::mysql_catalogue(  // named first (see runtime.hpp)
      pool, "SELECT table_name FROM information_schema.tables WHERE table_schema = ? ORDER BY table_name",
      {schema.value_or(std::string(kDefaultSchema))});
  auto rows = co_await std::move(read);
  co_return first_column(rows);
}

awaitable<json> db_columns(const CallRecord& call, std::string conn_id, std::optional<std::string> schema,
                           std::string table) {
  auto pool = db::resolve_db_conn(db_conns(call.state), conn_id);
  std::string s = schema.value_or(std::string(kDefaultSchema));
  if (!is_valid_identifier(s) || !is_valid_identifier(table)) throw AppError(ErrorKind::BadParam, "表名/库名包含非法字符");
  // Catalogue labels are upper case on some servers: columns are read by
  // position, in the order the statements name them.
  auto read_cols = db::mysql_catalogue(pool, kColumnsSql, {s, table});  // named first (see runtime.hpp)
  auto cols = co_await std::move(read_cols);
  auto read_idx = db::mysql_catalogue(pool, kIndexesSql, {s, table});
  auto idx = co_await std::move(read_idx);
  json columns = json::array(), indexes = json::array();
  for (const auto& r : cols) {
    if (r.size() < 6) continue;
    columns.push_back({{"name", r[0].value_or("")},
                       {"type", r[1].value_or("")},
                       {"nullable", r[2] && *r[2] == "YES"},
                       {"key", r[3].value_or("")},
                       {"default", text_or(r[4], nullptr)},
                       {"extra", r[5].value_or("")}});
  }
  for (const auto& r : idx) {
    if (r.size() < 4) continue;
    indexes.push_back({{"name", r[0].value_or("")},
                       {"unique", integer_or(r[1], 1) == 0},
                       {"column", r[3].value_or("")},
                       {"seq", integer_or(r[2], 0)}});
  }
  co_return json{{"columns", std::move(columns)}, {"indexes", std::move(indexes)}};
}

awaitable<json> db_query(const CallRecord& call, std::string conn_id, std::string sql, std::optional<std::uint64_t>,
                         std::optional<std::uint64_t> timeout_ms) {
  auto pool = db::resolve_db_conn(db_conns(call.state), conn_id);
  auto limit = std::chrono::milliseconds(timeout_ms.value_or(kQueryTimeoutDefaultMs));
  auto run = db::mysql_run_query(pool, std::move(sql), limit);  // named first (see runtime.hpp)
  auto result = co_await std::move(run);
  co_return db::to_json(result);
}

}  // namespace pelorix::commands
