// The Redis console commands: redis_scan, redis_inspect, redis_set_ttl and
// redis_command. Each looks its connection up, opens a connection of its
// own from a copy of the settings (so calls never wait on one another and
// connection state never carries over) and closes it when it ends. The
// connection, the key work and the reply texts live in src/db/.
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "db/redis_client_error.hpp"
#include "db/redis_keys.hpp"
#include "db/redis_reply_reader.hpp"
#include "base/error.hpp"

namespace pelorix::commands {
namespace {

constexpr std::uint64_t kScanCountDefault = 100;

// Lookup, the MySQL refusal, then the connection (10 s to connect, replies
// unbounded).
awaitable<std::shared_ptr<db::RedisConnection>> open_console(const CallRecord& call, const std::string& conn_id) {
  auto settings = db::resolve_redis_conn(db_conns(call.state), conn_id);
  co_return co_await db::redis_open_connection(settings, db::kRedisConsoleConnectTimeout);
}

[[noreturn]] void fail_with_client_text(const db::RedisError& e, std::string_view prefix = {}) {
  throw AppError(ErrorKind::Internal, std::string(prefix) + e.what());
}

}  // namespace

awaitable<CommandResult> redis_scan(const CallRecord& call, std::string conn_id, std::optional<std::uint64_t> cursor,
                                    std::optional<std::string> pattern, std::optional<std::uint64_t> count) {
  auto opening = open_console(call, conn_id);
  auto conn = co_await std::move(opening);
  auto scan = db::redis_scan_keys(*conn, cursor.value_or(0), pattern.value_or("*"), count.value_or(kScanCountDefault));
  auto page = co_await std::move(scan);
  auto writing = cpu_work(std::move(page), [](const db::RedisScanPage& p) { return db::scan_page_json(p); });
  co_return CommandResult::ready_text(co_await std::move(writing));
}

awaitable<CommandResult> redis_inspect(const CallRecord& call, std::string conn_id, std::string key) {
  auto opening = open_console(call, conn_id);
  auto conn = co_await std::move(opening);
  std::string detail;
  try {
    detail = co_await db::redis_inspect_key(*conn, std::move(key));
  } catch (const db::RedisError& e) {
    fail_with_client_text(e);
  }
  co_return CommandResult::ready_text(std::move(detail));
}

awaitable<json> redis_set_ttl(const CallRecord& call, std::string conn_id, std::string key, std::int64_t seconds) {
  auto conn = co_await open_console(call, conn_id);
  try {
    co_await db::redis_set_key_ttl(*conn, std::move(key), seconds);
  } catch (const db::RedisError& e) {
    fail_with_client_text(e);
  }
  co_return nullptr;
}

awaitable<CommandResult> redis_command(const CallRecord& call, std::string conn_id, std::vector<std::string> args) {
  // Connecting comes first: with the server unreachable, an empty command
  // reports that.
  auto conn = co_await open_console(call, conn_id);
  if (args.empty()) throw AppError(ErrorKind::BadParam, "Redis 命令为空");
  std::string text;
  try {
    auto send = conn->command(std::move(args));
    auto reply = co_await std::move(send);
    auto writing = cpu_work(std::move(reply), [](db::RedisReply& r) {
      auto written = db::redis_value_json(db::without_errors(r), db::kRedisReplyBytes, CommandResult::kEnvelopeRoom);
      if (!written) throw db::RedisError(db::reply_too_large_text(db::kRedisReplyBytes));
      return std::move(*written);
    });
    text = co_await std::move(writing);
  } catch (const db::RedisError& e) {
    fail_with_client_text(e, "Redis 命令失败: ");
  }
  co_return CommandResult::ready_text(std::move(text));
}

std::vector<CommandFn> redis_commands() {
  using records::bind;
  return {
      bind<redis_scan, "connId", "cursor", "pattern", "count">("redis_scan", "pair (next cursor, list of texts)"),
      bind<redis_inspect, "connId", "key">("redis_inspect", "RedisKeyDetail"),
      bind<redis_command, "connId", "args">("redis_command", "text"),
      bind<redis_set_ttl, "connId", "key", "seconds">("redis_set_ttl", "null"),
  };
}

}  // namespace pelorix::commands
