// The tool executor (tool_executor.hpp): the dispatch table and what the
// tools share.
#include "ai/tool_executor.hpp"

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "ai/file_edit.hpp"
#include "ai/plan_mode.hpp"
#include "ai/server_tools.hpp"
#include "base/error.hpp"
#include "base/race.hpp"
#include "session/registry.hpp"
#include "store/audit.hpp"

namespace pelorix::ai {
namespace {

constexpr std::string_view kNoSession = "当前没有已连接的会话。请先在资产树连接一台机器，或让用户指定目标。";
constexpr std::string_view kCancelled = "已取消";

using ToolBody = awaitable<ToolOutcome> (*)(const ToolEnv&, const json&);

// What a cancelled job does to a call in flight. A tool that waits on
// something outside the server is let go, so a cancel always ends the job;
// a write is never left half done; exec_commands ends its batch itself.
enum class OnCancel : std::uint8_t { RunToEnd, Abandon };

struct ToolEntry {
  ToolBody body;
  OnCancel on_cancel;
  bool write_gate = false;  // refused unless the job has read the path
};

awaitable<ToolOutcome> todo_write_body(const ToolEnv& env, const json& args) {
  co_return todo_write_tool(env.job->id, args);
}
awaitable<ToolOutcome> ask_user_body(const ToolEnv&, const json& args) { co_return ask_user_tool(args); }
awaitable<ToolOutcome> exit_plan_mode_body(const ToolEnv& env, const json& args) {
  co_return exit_plan_mode_tool(env.job->id, args);
}

// Database and container calls end with their own time-outs (30 and 60 s)
// but a cancel still lets the job go at once.
const std::map<std::string, ToolEntry, std::less<>>& tool_table() {
  static const std::map<std::string, ToolEntry, std::less<>> table = {
      {"exec_commands", {exec_commands_tool, OnCancel::RunToEnd}},
      {"read_file", {read_file_tool, OnCancel::Abandon}},
      {"write_file", {write_file_tool, OnCancel::RunToEnd, true}},
      {"edit_file", {edit_file_tool, OnCancel::RunToEnd, true}},
      {"list_dir", {list_dir_tool, OnCancel::Abandon}},
      {"search_files", {search_files_tool, OnCancel::Abandon}},
      {"read_screen", {read_screen_tool, OnCancel::RunToEnd}},
      {"send_keys", {send_keys_tool, OnCancel::RunToEnd}},
      {"wait_for", {wait_for_tool, OnCancel::Abandon}},
      {"todo_write", {todo_write_body, OnCancel::RunToEnd}},
      {"exit_plan_mode", {exit_plan_mode_body, OnCancel::RunToEnd}},
      {"db_list_tables", {db_list_tables_tool, OnCancel::Abandon}},
      {"db_describe", {db_describe_tool, OnCancel::Abandon}},
      {"db_query", {db_query_tool, OnCancel::Abandon}},
      {"redis_scan", {redis_scan_tool, OnCancel::Abandon}},
      {"docker_ps", {docker_ps_tool, OnCancel::Abandon}},
      {"docker_logs", {docker_logs_tool, OnCancel::Abandon}},
      {"docker_exec", {docker_exec_tool, OnCancel::Abandon}},
      {"docker_control", {docker_control_tool, OnCancel::RunToEnd}},
      {"list_assets", {list_assets_tool, OnCancel::Abandon}},
      {"ask_user", {ask_user_body, OnCancel::RunToEnd}},
  };
  return table;
}

awaitable<ToolOutcome> run_body(ToolBody body, const ToolEnv& env, const json& args) {
  try {
    co_return co_await body(env, args);
  } catch (const std::exception& e) {
    co_return outcome_err(e.what());
  }
}

struct Detached {
  ToolOutcome outcome;
  std::shared_ptr<AsyncEvent> done = std::make_shared<AsyncEvent>();
};

// Owns its copies of the environment and the arguments: it may outlive the
// call that started it.
awaitable<void> run_detached(std::shared_ptr<Detached> slot, ToolBody body, ToolEnv env, json args) {
  slot->outcome = co_await run_body(body, env, args);
  slot->done->raise();
}

// Runs the body as a task of its own and stops waiting for it when the job
// is cancelled; the task then finishes unobserved (a read or command in
// flight cannot always be cancelled where it waits, on a pool thread or a
// peer).
awaitable<ToolOutcome> run_abandoned_on_cancel(ToolBody body, const ToolEnv& env, const json& args) {
  const auto cancel = env.job->cancel;
  if (cancel->raised()) co_return outcome_err(std::string(kCancelled));
  auto slot = std::make_shared<Detached>();
  auto task = run_detached(slot, body, env, args);
  asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
  auto finished = slot->done->wait();
  auto cancelled = cancel->wait();
  auto racing = race(std::move(finished), std::move(cancelled));  // named first (see runtime.hpp)
  auto first = co_await std::move(racing);
  if (first.index() == 1) co_return outcome_err(std::string(kCancelled));
  co_return std::move(slot->outcome);
}

}  // namespace

awaitable<ToolOutcome> execute_tool(const ToolEnv& env, const std::string& name, const json& args) {
  const auto& table = tool_table();
  auto it = table.find(name);
  if (it == table.end()) co_return outcome_err(fmt::format("未知工具 {}", name));
  const ToolEntry& entry = it->second;
  if (entry.write_gate) {
    if (auto refusal = write_gate_path_check(env.job->id, args)) co_return std::move(*refusal);
  }
  if (entry.on_cancel == OnCancel::Abandon) co_return co_await run_abandoned_on_cancel(entry.body, env, args);
  co_return co_await run_body(entry.body, env, args);
}

CappedOutput cap_tool_output(std::string_view text) {
  // Lines as a line reader sees them: "\n" ends one, a "\r" before it
  // belongs to the ending, a last line without an ending counts.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    auto line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = nl + 1;
  }
  if (lines.size() <= kToolOutputMaxLines && text.size() <= kToolOutputMaxBytes) return {std::string(text), false};

  std::string out;
  const std::size_t keep = std::min(lines.size(), kToolOutputMaxLines);
  for (std::size_t i = 0; i < keep; ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  if (out.size() > kToolOutputMaxBytes) {
    std::size_t cut = kToolOutputMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  out += fmt::format("\n... [已截断，原始 {} 行 / {} 字节]", lines.size(), text.size());
  return {std::move(out), true};
}

std::variant<std::shared_ptr<Transport>, ToolOutcome> tool_target_session(const ToolEnv& env) {
  if (!env.scope.session_id) return outcome_err(std::string(kNoSession));
  try {
    auto session = session::session_get(*env.sessions, *env.scope.session_id);
    return session::session_transport(*session);
  } catch (const std::exception& e) {
    return outcome_of_error("会话不存在: ", e);
  }
}

awaitable<std::variant<std::shared_ptr<RemoteFs>, ToolOutcome>> tool_target_fs(const ToolEnv& env) {
  auto target = tool_target_session(env);
  if (auto* refused = std::get_if<ToolOutcome>(&target)) co_return std::move(*refused);
  auto transport = std::get<std::shared_ptr<Transport>>(std::move(target));
  auto opening = value_or_outcome(transport->fs(), "文件系统不可用: ");
  co_return co_await std::move(opening);
}

awaitable<std::variant<std::string, ToolOutcome>> tool_read_file(const ToolEnv& env, const std::string& path,
                                                                 std::uint64_t max_bytes) {
  auto target = co_await tool_target_fs(env);
  if (auto* refused = std::get_if<ToolOutcome>(&target)) co_return std::move(*refused);
  auto fs = std::get<std::shared_ptr<RemoteFs>>(std::move(target));
  auto reading = value_or_outcome(fs->read(path, max_bytes), "读取失败: ");
  co_return co_await std::move(reading);
}

awaitable<std::optional<ToolOutcome>> tool_write_file(const ToolEnv& env, const std::string& path, std::string bytes) {
  auto target = co_await tool_target_fs(env);
  if (auto* refused = std::get_if<ToolOutcome>(&target)) co_return std::move(*refused);
  auto fs = std::get<std::shared_ptr<RemoteFs>>(std::move(target));
  auto writing = failure_outcome(fs->write(path, std::move(bytes), true), "写入失败: ");
  co_return co_await std::move(writing);
}

awaitable<void> tool_audit(const ToolEnv& env, std::string kind, json payload, std::optional<std::string> session_id) {
  if (!env.store) co_return;
  store::AuditRecord row;
  row.source = "ai";
  row.kind = std::move(kind);
  row.session_id = session_id ? std::move(session_id) : env.scope.session_id;
  row.asset_id = env.scope.asset_id;
  row.payload = std::move(payload);
  row.exit_code = 0;
  auto insert = store::store_record_audit(*env.store, std::move(row));
  co_await std::move(insert);
}

ToolOutcome outcome_of_error(std::string_view prefix, const std::exception& e) {
  return outcome_err(fmt::format("{}{}", prefix, e.what()));
}

awaitable<std::optional<ToolOutcome>> failure_outcome(awaitable<void> op, std::string_view prefix) {
  try {
    co_await std::move(op);
  } catch (const std::exception& e) {
    co_return outcome_of_error(prefix, e);
  }
  co_return std::nullopt;
}

}  // namespace pelorix::ai
