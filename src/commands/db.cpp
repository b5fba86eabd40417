// The database console commands: connections (db_connect, db_disconnect),
// MySQL schema browsing and queries. The connection table and the MySQL
// and Redis work live in src/db/; the Redis console's own commands are in
// redis.cpp.
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "records/db_args.hpp"
#include "records/asset_kind.hpp"
#include "db/conn_registry.hpp"
#include "db/mysql_query.hpp"
#include "db/mysql_schema.hpp"
#include "db/redis_client_error.hpp"
#include "db/redis_connection.hpp"
#include "base/error.hpp"
#include "base/log_limit.hpp"
#include "session/connect_settings.hpp"
#include "store/assets.hpp"
#include "store/ids.hpp"

namespace pelorix::commands {
namespace {

// Milliseconds, so a db_query call without timeoutMs gets 30 seconds.
constexpr std::uint64_t kQueryTimeoutDefaultMs = 30000;

// The target both sources reduce to.
struct DbTarget {
  // Still unchecked text here; db_connect refuses kinds other than MySQL and Redis before it
  // connects.
  std::string kind;
  std::string host;
  // Empty means the default port of the kind, which db_connect fills in once the kind is known.
  std::optional<std::uint16_t> port;
  std::string user;
  SecretBuffer password;
  std::optional<std::string> database;
};

// Takes args by mutable reference because an inline password is wiped in the caller's copy once it
// has been moved over. A saved asset wins: when assetId is present, inline parameters are not
// looked at.
awaitable<DbTarget> db_target_of(const CallRecord& call, records::DbConnectArgs& args) {
  DbTarget t;
  if (args.asset_id) {
    const auto& pool = store_pool(call.state);
    auto asset = co_await store::store_get_asset(pool, *args.asset_id);
    auto opts = store::asset_parse_options(asset.options_json);
    // A missing or non-string "database" option leaves the target without a database instead of
    // failing the connect.
    if (auto it = opts.find("database"); it != opts.end() && it->second.is_string())
      t.database = it->second.get<std::string>();
    session::CredentialSource creds{pool, app_state(call).vault};
    auto secret = co_await session::session_load_credentials(creds, asset);
    t.kind = asset.kind;
    t.host = asset.host.value_or("");
    // The range check comes before the narrowing cast, which would otherwise turn 70000 into 4464.
    // An out-of-range port stays empty and so ends up as the kind's default.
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
    // The SecretBuffer has been built from this string by now, so the plain received text can go.
    wipe_string(*in.password);
  }
  t.database = in.database;
  co_return t;
}

// Keeps one text per non-empty row. NULL becomes an empty text, so rows ("a"), (), (NULL) give
// ["a", ""].
json first_column(const std::vector<std::vector<std::optional<std::string>>>& rows) {
  json out = json::array();
  for (const auto& r : rows)
    if (!r.empty()) out.push_back(r[0].value_or(""));
  return out;
}

// The settings a Redis entry keeps: the URL of the target (user name and
// database play no part), parsed, then tried once with a PING.
awaitable<db::RedisSettings> redis_target(DbTarget t) {
  // The URL carries the password in an ordinary string, so both ways out of the parse below must
  // wipe it.
  std::string url = db::build_redis_url(t.host, t.port.value_or(db::kRedisDefaultPort), t.password);
  db::RedisSettings settings;
  try {
    settings = db::parse_redis_url(url);
  } catch (const std::invalid_argument& e) {
    // The throw skips the wipe after the try block, so this path needs its own.
    wipe_string(url);
    throw AppError(ErrorKind::Internal, std::string("Redis URL 无效: ") + e.what());
  }
  wipe_string(url);
  // One limit for connecting, AUTH and the PING: a server that accepts and
  // then says nothing must not hold the call for good.
  const auto deadline = std::chrono::steady_clock::now() + db::kRedisConsoleConnectTimeout;
  auto conn = co_await db::redis_open_connection(settings, db::kRedisConsoleConnectTimeout);
  std::string failure;
  try {
    auto ping = conn->command({"PING"}, deadline);
    auto reply = co_await std::move(ping);
    db::without_errors(reply);
  } catch (const db::RedisError& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw AppError(ErrorKind::Internal, "Redis PING 失败: " + failure);
  co_return settings;
}

}  // namespace

// Resolves the target, proves it reachable, and only then registers it. A failed attempt therefore
// leaves no entry behind, and its id is never handed out.
awaitable<json> db_connect(const CallRecord& call, records::DbConnectArgs args) {
  auto& reg = db_conns(call.state);
  DbTarget t = co_await db_target_of(call, args);
  std::string id = store::store_new_id();
  const auto kind = records::enum_by_name<AssetKind>(t.kind);
  // Everything below relies on this check: whatever is not MySQL is treated as Redis.
  if (kind != AssetKind::Mysql && kind != AssetKind::Redis) throw AppError(ErrorKind::BadParam, "不支持的数据库类型 " + t.kind);
  // Copied now because the Redis branch moves the whole target away, while the failure log still
  // needs these two.
  const std::string host = t.host, user = t.user;
  const std::uint16_t port = t.port.value_or(kind == AssetKind::Mysql ? 3306 : db::kRedisDefaultPort);
  std::optional<AppError> failure;
  try {
    if (kind == AssetKind::Mysql) {
      db::MysqlParams p{t.host, port, t.user, std::move(t.password), t.database};
      auto pool = co_await db::mysql_connect(std::move(p));
      // An entry holds either a pool or Redis settings. db_disconnect tells them apart by whether
      // the pool is null.
      reg.insert(id, db::DbConn{std::move(pool), std::nullopt});
    } else {
      auto settings = co_await redis_target(std::move(t));
      reg.insert(id, db::DbConn{nullptr, std::move(settings)});
    }
  } catch (const AppError& e) {
    // Kept so both kinds share one log call before the same error goes on to the caller.
    // Exceptions of other types pass through without that log line.
    failure = e;
  }
  if (failure) {
    log_failed_connect("db", kind == AssetKind::Mysql ? "MySQL 连接失败" : "Redis 连接失败", host, port, user,
                       failure->display());
    throw *failure;
  }
  co_return json{{"connId", id}};
}

// Taking the entry out first means later lookups no longer find it while the pool closes. An
// unknown or already removed id also answers null, so disconnecting twice is harmless.
awaitable<json> db_disconnect(const CallRecord& call, std::string conn_id) {
  auto removed = db_conns(call.state).take(conn_id);
  if (removed && removed->mysql) {
    // After the registry's lock is let go, so nobody else waits on it.
    co_await db::mysql_close(removed->mysql);
  }
  co_return nullptr;
}

awaitable<json> db_schemas(const CallRecord& call, std::string conn_id) {
  auto pool = db::resolve_db_conn(db_conns(call.state), conn_id);
  auto rows = co_await db::mysql_catalogue(pool, "SHOW DATABASES", {}, "读取数据库列表");
  co_return first_column(rows);
}

awaitable<json> db_tables(const CallRecord& call, std::string conn_id, std::optional<std::string> schema) {
  auto pool = db::resolve_db_conn(db_conns(call.state), conn_id);
  // Only an absent schema falls back to the default; an empty text is passed on as given.
  auto read = db::mysql_list_tables(pool, schema.value_or(std::string(db::kDefaultSchema)));
  auto names = co_await std::move(read);
  co_return json(std::move(names));
}

awaitable<json> db_columns(const CallRecord& call, std::string conn_id, std::optional<std::string> schema,
                           std::string table) {
  auto pool = db::resolve_db_conn(db_conns(call.state), conn_id);
  auto read = db::mysql_describe_table(pool, schema.value_or(std::string(db::kDefaultSchema)),
                                       std::move(table));
  co_return co_await std::move(read);
}

awaitable<json> db_query(const CallRecord& call, std::string conn_id, std::string sql, std::optional<std::uint64_t>,
                         std::optional<std::uint64_t> timeout_ms) {
  auto pool = db::resolve_db_conn(db_conns(call.state), conn_id);
  // An explicit 0 is kept as 0 ms and does not select the default.
  auto limit = std::chrono::milliseconds(timeout_ms.value_or(kQueryTimeoutDefaultMs));
  auto result = co_await db::mysql_run_query(pool, std::move(sql), limit);
  // A failure reported inside the result is prefixed and returned as part of the reply, so the
  // caller must look at the error field as well as at a failed call.
  if (result.error) *result.error = "SQL 执行失败: " + *result.error;
  co_return db::to_json(std::move(result));
}

std::vector<CommandFn> db_commands() {
  using records::bind;
  // The quoted names follow the order of each handler's parameters after call. Keep both in step:
  // limit and timeoutMs have the same type, so swapping them would not show up as a type mismatch.
  return {
      bind<db_connect, "args">("db_connect", "JSON value"),
      bind<db_disconnect, "connId">("db_disconnect", "null"),
      bind<db_schemas, "connId">("db_schemas", "list of texts"),
      bind<db_tables, "connId", "schema">("db_tables", "list of texts"),
      bind<db_columns, "connId", "schema", "table">("db_columns", "JSON value"),
      bind<db_query, "connId", "sql", "limit", "timeoutMs">("db_query", "QueryResult"),
  };
}

}  // namespace pelorix::commands
