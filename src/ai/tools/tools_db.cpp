// The database tools: db_list_tables, db_describe and db_query on the
// conversation's MySQL console connection, redis_scan on its Redis one.
// db_query is read-only for real: besides the guard's verdict it refuses
// what the guard cannot see as a write (executable comments, writes to
// server files) and runs inside a read-only transaction, so the server
// refuses the rest.
#include <fmt/format.h>

#include <chrono>

#include "ai/guard/guard.hpp"
#include "ai/tools/prompt_texts.hpp"
#include "ai/tools/server_tools.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_executor.hpp"
#include "ai/tools/tool_row.hpp"
#include "ai/tools/tool_schema.hpp"
#include "db/conn_registry.hpp"
#include "db/mysql_query.hpp"
#include "db/mysql_schema.hpp"
#include "db/redis_connection.hpp"
#include "db/redis_keys.hpp"

namespace pelorix::ai {
namespace {

// The tool bodies turn the model's loose JSON arguments into one time-limited database call and
// its result into text for the model. The MySQL tools get their pool through mysql_target, which
// builds on tool_target_connection; redis_scan calls the latter directly and opens a connection
// for the call. A step that can fail gives a variant, and a ToolOutcome found in it is returned at
// once, so the std::get that follows relies on that check. The rows bind each body to its schema,
// plan mode flag, risk verdict and display.
constexpr auto kQueryLimit = std::chrono::milliseconds(30000);
constexpr auto kCatalogueLimit = std::chrono::milliseconds(30000);
constexpr auto kRedisConnect = std::chrono::milliseconds(10000);
constexpr auto kRedisResponse = std::chrono::milliseconds(30000);
// Bounds the rows printed for the model, apart from db::kQueryRowCap, which is handed to the query
// itself.
constexpr std::size_t kQueryTextRows = 50;
constexpr std::uint64_t kScanDefault = 100;
constexpr std::uint64_t kScanMax = 1000;

using Target = std::variant<db::DbConn, ToolOutcome>;

// The scope's console connection, copied out of the registry.
Target tool_target_connection(const ToolEnv& env) {
  // Both are dereferenced below, so a scope without a connection and an environment without a
  // registry end here with the same message.
  if (!env.scope.conn_id || !env.db_conns) return outcome_err("当前没有数据库连接。请先在数据库面板建立连接。");
  // An exception from the lookup becomes an outcome, so callers have one failure path to check.
  try {
    return env.db_conns->lookup(*env.scope.conn_id);
  } catch (const std::exception& e) {
    return outcome_of_error("数据库连接不可用: ", e);
  }
}

// A MySQL connection's pool, or the outcome `on_redis` (or the target's own
// failure).
std::variant<std::shared_ptr<db::MysqlPool>, ToolOutcome> mysql_target(const ToolEnv& env, std::string_view on_redis) {
  auto target = tool_target_connection(env);
  if (auto* failed = std::get_if<ToolOutcome>(&target)) return std::move(*failed);
  auto& conn = std::get<db::DbConn>(target);
  if (!conn.mysql) return outcome_err(std::string(on_redis));
  // The shared pointer is copied into the result, so the pool stays alive across the caller's
  // awaits after the local connection is gone.
  return conn.mysql;
}

// Cells are written as JSON, so strings keep their quotes and a null stays distinct from the text
// "null": [1,"a",null] becomes 1 | "a" | null. An empty row gives an empty line.
std::string join_cells(const json& row) {
  std::string line;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) line += " | ";
    line += row[i].dump();
  }
  return line;
}

}  // namespace

// The heading is left out when there are no columns, so a result with neither columns nor rows
// gives an empty text unless it is marked truncated.
std::string query_result_text(const db::QueryResult& r) {
  std::string text;
  if (!r.columns.empty()) text += fmt::format("{}\n", fmt::join(r.columns, " | "));
  // 3 rows show 3 and 80 rows show 50. The truncation notice reports this same number.
  const std::size_t shown = std::min(r.rows.size(), kQueryTextRows);
  for (std::size_t i = 0; i < shown; ++i) text += join_cells(r.rows[i]) + "\n";
  if (r.truncated) text += fmt::format("[已截断，仅显示前 {} 行]\n", shown);
  return text;
}

awaitable<ToolOutcome> db_list_tables_tool(const ToolEnv& env, const json& args) {
  auto target = mysql_target(env, "Redis 没有表概念，用 redis_scan");
  if (auto* failed = std::get_if<ToolOutcome>(&target)) co_return std::move(*failed);
  auto schema = tool_arg_str(args, "schema").value_or(std::string(db::kDefaultSchema));
  // The pool in target is copied into the call, while schema is moved and must not be read
  // afterwards.
  auto listing = value_or_outcome(db::mysql_list_tables(std::get<0>(target), std::move(schema), kCatalogueLimit),
                                  "查表失败: ");
  auto names = co_await std::move(listing);
  if (auto* failed = std::get_if<ToolOutcome>(&names)) co_return std::move(*failed);
  const auto& list = std::get<0>(names);
  // An empty listing gets a fixed text, so the model can tell "no tables" from an empty answer.
  co_return outcome_ok(list.empty() ? std::string("无表") : fmt::format("{}", fmt::join(list, "\n")));
}

awaitable<ToolOutcome> db_describe_tool(const ToolEnv& env, const json& args) {
  auto table = tool_arg_str(args, "table");
  // The schema marks table as required, but the arguments come from the model, so it is checked
  // again before the dereference below. This comes before the connection lookup, so a missing
  // table is reported even with no connection.
  if (!table) co_return outcome_err("缺少 table");
  auto schema = tool_arg_str(args, "schema").value_or(std::string(db::kDefaultSchema));
  auto target = mysql_target(env, "Redis 不支持 describe");
  if (auto* failed = std::get_if<ToolOutcome>(&target)) co_return std::move(*failed);
  auto reading = value_or_outcome(
      db::mysql_describe_table(std::get<0>(target), std::move(schema), std::move(*table), kCatalogueLimit),
      "describe 失败: ");
  auto described = co_await std::move(reading);
  if (auto* failed = std::get_if<ToolOutcome>(&described)) co_return std::move(*failed);
  co_return outcome_ok(std::get<0>(described).dump(2));
}

// Both guard checks come before the connection lookup, so a refused statement is reported as such
// even when no database is connected, and its text does not reach the pool.
awaitable<ToolOutcome> db_query_tool(const ToolEnv& env, const json& args) {
  auto sql = tool_arg_str(args, "sql");
  if (!sql) co_return outcome_err("缺少 sql");
  // The tool's own check: it holds in every permission mode, confirmed or not.
  auto verdict = guard_classify_sql(*sql);
  std::optional<std::string> refusal;
  if (verdict.level != RiskLevel::Safe) refusal = verdict.reason;
  // Asked only when the verdict was Safe, so the verdict's reason wins when both checks would
  // object.
  if (!refusal) refusal = guard_sql_hidden_write(*sql);
  if (refusal)
    co_return outcome_err(
        fmt::format("该 SQL 不是只读（{}），已被拒绝。如需写操作请明确告知用户并在界面确认。", *refusal));
  auto target = mysql_target(env, "Redis 用 redis_scan / redis_command");
  if (auto* failed = std::get_if<ToolOutcome>(&target)) co_return std::move(*failed);
  // ReadOnly must stay even though the guard has passed the text: the checks above judge the SQL
  // as written, while the transaction makes the server enforce it.
  auto running = value_or_outcome(db::mysql_run_query(std::get<0>(target), std::move(*sql), kQueryLimit,
                                                      db::kQueryRowCap, db::QueryTxn::ReadOnly),
                                  "查询失败: ");
  auto result = co_await std::move(running);
  if (auto* failed = std::get_if<ToolOutcome>(&result)) co_return std::move(*failed);
  const auto& r = std::get<0>(result);
  // An SQL error arrives inside a successfully returned result, so it needs this check besides the
  // one for a failed call above.
  if (r.error) co_return outcome_err(fmt::format("SQL 错误: {}", *r.error));
  co_return outcome_ok(query_result_text(r));
}

awaitable<ToolOutcome> redis_scan_tool(const ToolEnv& env, const json& args) {
  auto pattern = tool_arg_str(args, "pattern").value_or("*");
  // A missing count gives 100, 20 stays 20 and 5000 becomes 1000. There is no lower bound here, so
  // 0 is passed on as 0.
  const auto count = std::min(tool_arg_u64(args, "count").value_or(kScanDefault), kScanMax);
  auto target = tool_target_connection(env);
  if (auto* failed = std::get_if<ToolOutcome>(&target)) co_return std::move(*failed);
  auto& conn = std::get<db::DbConn>(target);
  if (!conn.redis) co_return outcome_err("该连接不是 Redis");
  // The limits are 10 s for connecting and 30 s for a response. conn refers into target, which
  // must therefore stay in place until the connection is open.
  auto opened = co_await value_or_outcome(db::redis_open_connection(*conn.redis, kRedisConnect, kRedisResponse), "");
  if (auto* failed = std::get_if<ToolOutcome>(&opened)) co_return std::move(*failed);
  auto redis = std::get<0>(std::move(opened));
  // One page is read, starting at cursor 0 on every call. The tool has no cursor argument, so a
  // narrower pattern or a larger count is how the model reaches other keys. redis owns the
  // connection and must outlive this await.
  auto page = co_await value_or_outcome(db::redis_scan_keys(*redis, 0, std::move(pattern), count), "SCAN 失败: ");
  if (auto* failed = std::get_if<ToolOutcome>(&page)) co_return std::move(*failed);
  const auto& p = std::get<0>(page);
  co_return outcome_ok(fmt::format("cursor={} keys:\n{}", p.cursor, fmt::join(p.keys, "\n")));
}


// Database calls end with their own time-outs (30 s), but a cancel still
// lets the job go at once.
extern const ToolRow db_list_tables_row{
    .name = "db_list_tables",
    .description = prompts::tool::kDbListTables,
    .parameters = [] { return schema::object({{"schema", schema::prop("string")}}); },
    .body = db_list_tables_tool,
    .on_cancel = OnCancel::Abandon,
    .in_plan_mode = true,
    .read_before_write = false,
    .classify = classify_safe,
    .summary = [](const json&) { return std::string("列出数据库的表"); },
};

// A const at namespace scope has internal linkage by default; extern lets the catalogue in another
// source file refer to the row. The lambdas capture nothing, which is what lets them convert to
// the row's plain function pointers.
extern const ToolRow db_describe_row{
    .name = "db_describe",
    .description = prompts::tool::kDbDescribe,
    .parameters =
        [] { return schema::object({{"schema", schema::prop("string")}, {"table", schema::prop("string")}}, {"table"}); },
    .body = db_describe_tool,
    .on_cancel = OnCancel::Abandon,
    .in_plan_mode = true,
    .read_before_write = false,
    .classify = classify_safe,
    .summary = [](const json& args) { return "查看表结构 " + tool_arg_text(args, "table"); },
};

// The classifier applies the same SQL guard as the body, here to give a verdict before the call
// and there to refuse outright. Unlike the other rows of this family, this one is kept out of plan
// mode.
extern const ToolRow db_query_row{
    .name = "db_query",
    .description = prompts::tool::kDbQuery,
    .parameters = [] { return schema::object({{"sql", schema::prop("string")}}, {"sql"}); },
    .body = db_query_tool,
    .on_cancel = OnCancel::Abandon,
    .in_plan_mode = false,
    .read_before_write = false,
    .classify = [](const json& args, std::span<const std::string>,
                   const GuardContext&) { return guard_classify_sql(tool_arg_text(args, "sql")); },
    .summary = [](const json& args) { return tool_arg_text(args, "sql"); },
};

// Neither argument is required: the body falls back to the pattern * and a count of 100.
extern const ToolRow redis_scan_row{
    .name = "redis_scan",
    .description = prompts::tool::kRedisScan,
    .parameters = [] { return schema::object({{"pattern", schema::prop("string")}, {"count", schema::prop("number")}}); },
    .body = redis_scan_tool,
    .on_cancel = OnCancel::Abandon,
    .in_plan_mode = true,
    .read_before_write = false,
    .classify = classify_safe,
    .summary =
        [](const json& args) {
          auto pattern = tool_arg_text(args, "pattern");
          // An empty pattern is left out of the display, which then names just the scan.
          return pattern.empty() ? std::string("扫描 Redis 键") : "扫描 Redis 键 " + pattern;
        },
};

}  // namespace pelorix::ai
