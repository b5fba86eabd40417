// Classifying one tool call by its name and arguments. Arguments are read
// leniently: anything that is not a JSON object counts as no arguments, and
// a member of the wrong type as missing.
#include <nlohmann/json.hpp>

#include "ai/guard.hpp"
#include "ai/guard_text.hpp"
#include "ai/guard_verdicts.hpp"
#include "terminal/keys.hpp"

namespace pelorix::ai {
namespace {

using nlohmann::json;

constexpr std::string_view kSafeTools[] = {
    "read_file", "list_dir",       "search_files", "read_screen", "wait_for", "list_assets",    "ask_user",
    "docker_ps", "docker_logs",    "docker_inspect", "db_list_tables", "db_describe", "redis_scan", "todo_write",
    "exit_plan_mode", "open_tab", "list_ports",   "list_processes", "get_context",
};

constexpr std::string_view kRedisReads[] = {
    "GET",    "TTL",    "MGET",   "SCAN",   "KEYS",    "TYPE",     "PTTL",      "HGET",     "LLEN",
    "INFO",   "PING",   "XLEN",   "HLEN",   "HMGET",   "SCARD",    "ZCARD",     "EXISTS",   "LRANGE",
    "ZRANGE", "ZSCORE", "STRLEN", "DBSIZE", "OBJECT",  "MEMORY",   "CLIENT",    "XRANGE",   "LINDEX",
    "HGETALL", "SMEMBERS", "BITCOUNT", "GETRANGE", "SISMEMBER", "RANDOMKEY",
};

template <std::size_t N>
bool one_of(const std::string_view (&list)[N], std::string_view v) {
  for (auto item : list)
    if (item == v) return true;
  return false;
}

const json* member(const json& args, const char* name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string_view> string_arg(const json& args, const char* name) {
  const json* m = member(args, name);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_ref<const std::string&>());
}

// The highest verdict of several commands, the earliest on a tie; the
// first hard floor ends the search.
struct Worst {
  std::optional<GuardVerdict> verdict;

  // True once a hard floor is in.
  bool add(GuardVerdict v) {
    if (verdict && verdict->level == RiskLevel::HardFloor) return true;
    if (!verdict || v.level > verdict->level) verdict = std::move(v);
    return verdict->level == RiskLevel::HardFloor;
  }
  GuardVerdict result() { return verdict ? *std::move(verdict) : guard_safe(); }
};

GuardVerdict exec_commands(const json& args, std::span<const std::string> rules) {
  const json* commands = member(args, "commands");
  if (!commands || !commands->is_array()) return guard_safe();
  Worst worst;
  for (const auto& c : *commands) {
    if (!c.is_string()) continue;
    if (worst.add(guard_classify_command(c.get_ref<const std::string&>(), rules))) break;
  }
  return worst.result();
}

// Typed keys run what the shell holds when a key runs the line (Enter,
// Ctrl+J, Ctrl+M, Ctrl+O), so each such line is judged, with the keys typed
// before it since the last one ran. A line that editing keys may have
// changed (history, completion, yank, cursor moves) is at best unknown.
GuardVerdict send_keys(const json& args, std::span<const std::string> rules, std::string_view typed) {
  std::string_view keys = string_arg(args, "keys").value_or("");
  const json* enter_arg = member(args, "enter");
  bool enter = enter_arg && enter_arg->is_boolean() && enter_arg->get<bool>();
  Worst worst;
  for (const auto& line : terminal::terminal_entered_lines(typed, terminal::terminal_keys_to_bytes(keys, enter))) {
    GuardVerdict v = guard_classify_command(line.text, rules);
    if (line.rewritten && v.level == RiskLevel::Safe)
      v = guard_unknown();
    if (worst.add(std::move(v))) break;
  }
  return worst.result();
}

GuardVerdict docker_control(const json& args) {
  std::string_view action = string_arg(args, "action").value_or("");
  constexpr std::string_view kLifecycle[] = {"start", "stop", "restart", "pause", "unpause", "rename"};
  std::string_view reason = one_of(kLifecycle, action) ? "容器生命周期变更" : action == "remove" ? "删除容器" : "容器操作";
  return guard_verdict(RiskLevel::Confirm, "docker_mutate", reason);
}

GuardVerdict redis_command(const json& args) {
  const json* list = member(args, "args");
  GuardVerdict write = guard_verdict(RiskLevel::Confirm, "db_write", "Redis 写命令");
  if (!list || !list->is_array() || list->empty() || !(*list)[0].is_string()) return write;
  std::string name = ascii_upper((*list)[0].get_ref<const std::string&>());
  if (one_of(kRedisReads, name)) return guard_safe();
  if (name == "FLUSHDB" || name == "FLUSHALL") return guard_hard_floor("Redis 全库清空");
  return write;
}

}  // namespace

GuardVerdict guard_classify_tool(std::string_view tool, const json& args, std::span<const std::string> danger_rules,
                                 std::string_view typed) {
  if (one_of(kSafeTools, tool)) return guard_safe();
  if (tool == "write_file") return guard_verdict(RiskLevel::Confirm, "write_fs", "写入远端文件（保存前自动备份）");
  if (tool == "edit_file") return guard_verdict(RiskLevel::Confirm, "write_fs", "编辑远端文件（保存前自动备份）");
  if (tool == "docker_exec") return guard_verdict(RiskLevel::Confirm, "docker_mutate", "在容器内执行命令");
  if (tool == "docker_control") return docker_control(args);
  if (tool == "exec_commands") return exec_commands(args, danger_rules);
  if (tool == "send_keys") return send_keys(args, danger_rules, typed);
  if (tool == "db_query") return guard_classify_sql(string_arg(args, "sql").value_or(""));
  if (tool == "redis_command") return redis_command(args);
  return guard_verdict(RiskLevel::Confirm, "unknown", "未知工具，默认需要确认");
}

}  // namespace pelorix::ai
