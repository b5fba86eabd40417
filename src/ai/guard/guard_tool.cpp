// The classifiers the tool rows use for calls that run something (command
// batches, typed keys, container actions), and the verdict of a tool name
// no row declares. Arguments are read leniently: anything that is not a
// JSON object counts as no arguments, and a member of the wrong type as
// missing.
#include <nlohmann/json.hpp>

#include "ai/guard/guard.hpp"
#include "ai/guard/guard_interactive.hpp"
#include "ai/guard/guard_text.hpp"
#include "ai/guard/guard_verdicts.hpp"
#include "terminal/keys.hpp"

namespace pelorix::ai {
namespace {

using nlohmann::json;

// Read-only tool names that no row declares: the guard lets them run, and
// the executor then answers that it does not know them.
constexpr std::string_view kSafeUnlisted[] = {
    "docker_inspect", "open_tab", "list_ports", "list_processes", "get_context",
};

constexpr std::string_view kHeldKeys =
    "终端前台可能是读取按键的程序（分页器、编辑器、监视器），按键不会交给 shell；请先用 q 或 Ctrl+C 退出";

constexpr std::string_view kRedisReads[] = {
    "GET",    "TTL",    "MGET",   "SCAN",   "KEYS",    "TYPE",     "PTTL",      "HGET",     "LLEN",
    "INFO",   "PING",   "XLEN",   "HLEN",   "HMGET",   "SCARD",    "ZCARD",     "EXISTS",   "LRANGE",
    "ZRANGE", "ZSCORE", "STRLEN", "DBSIZE", "OBJECT",  "MEMORY",   "CLIENT",    "XRANGE",   "LINDEX",
    "HGETALL", "SMEMBERS", "BITCOUNT", "GETRANGE", "SISMEMBER", "RANDOMKEY",
};

const json* member(const json& args, const char* name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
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

GuardVerdict redis_command(const json& args) {
  const json* list = member(args, "args");
  GuardVerdict write = guard_verdict(RiskLevel::Confirm, "db_write", "Redis 写命令");
  if (!list || !list->is_array() || list->empty() || !(*list)[0].is_string()) return write;
  std::string name = ascii_upper((*list)[0].get_ref<const std::string&>());
  if (guard_one_of(kRedisReads, name)) return guard_safe();
  if (name == "FLUSHDB" || name == "FLUSHALL") return guard_hard_floor("Redis 全库清空");
  return write;
}

}  // namespace

GuardVerdict guard_classify_commands(std::span<const std::string> commands, std::span<const std::string> rules,
                                     const GuardContext& where) {
  Worst worst;
  for (const auto& c : commands)
    if (worst.add(guard_classify_command(c, rules, where))) break;
  return worst.result();
}

// Typed keys run what the shell holds when a key runs the line (Enter,
// Ctrl+J, Ctrl+M, Ctrl+O), so each such line is judged, with the keys typed
// before it since the last one ran. Keys beyond plain typing (Tab, arrows,
// Esc, other control keys) may edit, recall or run text nobody typed (an
// editor opened on the line runs it when it exits): they need the user, and
// every line after them is unknown until a Ctrl+C. Keys reach the shell's
// line editor only while it reads a line: after a line that may have
// started a program reading the keys itself, only the keys that leave such
// a program (q, Ctrl+C) go unasked.
GuardVerdict guard_classify_keys(std::string_view keys, bool enter, std::span<const std::string> rules,
                                 const GuardContext& tab) {
  Worst worst;
  const std::string bytes = terminal::terminal_keys_to_bytes(keys, enter);
  const GuardVerdict held_keys = guard_verdict(RiskLevel::Confirm, "unknown", kHeldKeys);
  auto leaves_program = [](std::string_view b) { return b.find_first_not_of("q\x03") == std::string_view::npos; };
  GuardContext where = tab;
  where.interactive = true;
  bool held = tab.program_may_hold_keys;
  if (held && !leaves_program(bytes)) worst.add(held_keys);
  for (const auto& line : terminal::terminal_entered_lines(tab.typed, bytes)) {
    if (held) worst.add(held_keys);
    GuardVerdict v = guard_classify_command(line.text, rules, where);
    if (line.rewritten && v.level == RiskLevel::Safe) v = guard_unknown();
    if (worst.add(std::move(v))) return worst.result();
    GuardKeysEffect effect = guard_line_effect(line.text, where);
    held = held || effect.may_hold_keys;
    where.changed_directory = where.changed_directory || effect.changes_directory;
  }
  // Keys typed after the line that started such a program go to it.
  if (held && !tab.program_may_hold_keys && !leaves_program(terminal::terminal_typed_after({}, bytes)))
    worst.add(held_keys);
  if (!terminal::terminal_plain_keys(bytes))
    worst.add(guard_verdict(RiskLevel::Confirm, "unknown", "含 Tab、方向键、Esc 等编辑按键，终端将执行的内容无法判断"));
  if (!tab.utf8)
    for (char c : bytes)
      if (static_cast<unsigned char>(c) >= 0x80) {
        worst.add(guard_verdict(RiskLevel::Confirm, "unknown",
                                "终端未确认使用 UTF-8，非 ASCII 字节可能被 shell 读作 Meta 组合键"));
        break;
      }
  return worst.result();
}

GuardKeysEffect guard_keys_effect(std::string_view keys, bool enter, const GuardContext& tab) {
  GuardKeysEffect out;
  out.may_hold_keys = tab.program_may_hold_keys;
  GuardContext where = tab;
  where.interactive = true;
  const std::string bytes = terminal::terminal_keys_to_bytes(keys, enter);
  for (const auto& line : terminal::terminal_entered_lines(tab.typed, bytes)) {
    GuardKeysEffect e = guard_line_effect(line.text, where);
    out.may_hold_keys = out.may_hold_keys || e.may_hold_keys;
    out.changes_directory = out.changes_directory || e.changes_directory;
  }
  return out;
}

GuardVerdict guard_classify_docker_action(std::string_view action) {
  constexpr std::string_view kLifecycle[] = {"start", "stop", "restart", "pause", "unpause", "rename"};
  std::string_view reason = guard_one_of(kLifecycle, action) ? "容器生命周期变更" : action == "remove" ? "删除容器" : "容器操作";
  return guard_verdict(RiskLevel::Confirm, "docker_mutate", reason);
}

GuardVerdict guard_classify_unlisted_tool(std::string_view tool, const json& args) {
  if (guard_one_of(kSafeUnlisted, tool)) return guard_safe();
  if (tool == "redis_command") return redis_command(args);
  return guard_verdict(RiskLevel::Confirm, "unknown", "未知工具，默认需要确认");
}

}  // namespace pelorix::ai
