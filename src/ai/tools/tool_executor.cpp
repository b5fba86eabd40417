// The tool executor (tool_executor.hpp): the dispatch by the tools' rows
// and what the tools share.
#include "ai/tools/tool_executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "ai/tools/file_edit.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "base/error.hpp"
#include "base/race.hpp"
#include "session/registry.hpp"
#include "store/audit.hpp"

namespace pelorix::ai {
namespace {

constexpr std::string_view kNoSession = "当前没有已连接的会话。请先在资产树连接一台机器，或让用户指定目标。";
constexpr std::string_view kCancelled = "已取消";

using ToolBody = decltype(ToolRow::body);

// Turns any std::exception from a body into an outcome, which is how execute_tool keeps its
// promise not to fail. The environment and arguments are references, so the caller must keep them
// alive until this is done.
awaitable<ToolOutcome> run_body(ToolBody body, const ToolEnv& env, const json& args) {
  try {
    co_return co_await body(env, args);
  } catch (const std::exception& e) {
    co_return outcome_err(e.what());
  }
}

// Shared by the waiting call and the detached task, so whichever ends last frees it and a late
// result still has somewhere to go.
struct Detached {
  ToolOutcome outcome;
  std::shared_ptr<AsyncEvent> done = std::make_shared<AsyncEvent>();
};

// Owns its copies of the environment and the arguments: it may outlive the
// call that started it.
awaitable<void> run_detached(std::shared_ptr<Detached> slot, ToolBody body, ToolEnv env, json args) {
  // The outcome is stored before the event is raised, because the waiter moves it out as soon as
  // it wakes.
  slot->outcome = co_await run_body(body, env, args);
  slot->done->raise();
}

// Runs the body as a task of its own and stops waiting for it when the job
// is cancelled; the task then finishes unobserved (a read or command in
// flight cannot always be cancelled where it waits, on a pool thread or a
// peer).
awaitable<ToolOutcome> run_abandoned_on_cancel(ToolBody body, const ToolEnv& env, const json& args) {
  const auto cancel = env.job->cancel;
  // A job cancelled beforehand does not start the body at all.
  if (cancel->raised()) co_return outcome_err(std::string(kCancelled));
  auto slot = std::make_shared<Detached>();
  // The body, environment and arguments are copied into the task here. References would dangle
  // once a cancelled call returns while the task still runs.
  auto task = run_detached(slot, body, env, args);
  asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
  auto finished = slot->done->wait();
  auto cancelled = cancel->wait();
  auto first = co_await race(std::move(finished), std::move(cancelled));
  // Index 1 is the second awaitable, the cancellation. The body is not stopped by it, so what it
  // changes on the host can still take effect after the model was told "已取消".
  if (first.index() == 1) co_return outcome_err(std::string(kCancelled));
  co_return std::move(slot->outcome);
}

}  // namespace

awaitable<ToolOutcome> execute_tool(const ToolEnv& env, const std::string& name, const json& args) {
  const ToolRow* row = tool_row(name);
  if (!row) co_return outcome_err(fmt::format("未知工具 {}", name));
  // The gate is checked before either way of running, so a refused call has not touched the
  // target.
  if (row->read_before_write) {
    if (auto refusal = write_gate_path_check(env.job->tool_state, args)) co_return std::move(*refusal);
  }
  // Abandon suits bodies that may hang where they wait. Otherwise the call waits for the body to
  // its end, even if the job is cancelled meanwhile.
  if (row->on_cancel == OnCancel::Abandon) co_return co_await run_abandoned_on_cancel(row->body, env, args);
  co_return co_await run_body(row->body, env, args);
}

CappedOutput cap_tool_output(std::string_view text) {
  // Lines as a line reader sees them: "\n" ends one, a "\r" before it
  // belongs to the ending, a last line without an ending counts.
  std::vector<std::string_view> lines;
  // For example "a\r\n\nb\n" gives three lines, "a", "" and "b": the final line feed does not open
  // a fourth.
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
  // Text within both limits is returned byte for byte, with its "\r" and final line feed. Only the
  // shortened form below is rebuilt from the lines.
  if (lines.size() <= kToolOutputMaxLines && text.size() <= kToolOutputMaxBytes) return {std::string(text), false};

  std::string out;
  // The line limit is applied first and the byte limit to what is left, so 500 short lines lose
  // 100 and one huge line is cut inside.
  const std::size_t keep = std::min(lines.size(), kToolOutputMaxLines);
  for (std::size_t i = 0; i < keep; ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  if (out.size() > kToolOutputMaxBytes) {
    // out[cut] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut moves
    // back to that character's first byte, so the character goes as a whole.
    std::size_t cut = kToolOutputMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  // The counts are those of the original text. The note comes on top of the limits, so a cut
  // result can be slightly longer than 122880 bytes.
  out += fmt::format("\n... [已截断，原始 {} 行 / {} 字节]", lines.size(), text.size());
  return {std::move(out), true};
}

std::variant<std::shared_ptr<Transport>, ToolOutcome> tool_target_session(const ToolEnv& env) {
  if (!env.scope.session_id) return outcome_err(std::string(kNoSession));
  // Both the lookup and the fetching of the transport may throw, and either way the model reads it
  // as "会话不存在: " and the reason.
  try {
    auto session = session::session_get(*env.sessions, *env.scope.session_id);
    return session::session_transport(*session);
  } catch (const std::exception& e) {
    return outcome_of_error("会话不存在: ", e);
  }
}

awaitable<std::variant<std::shared_ptr<RemoteFs>, ToolOutcome>> tool_target_fs(const ToolEnv& env) {
  auto target = tool_target_session(env);
  // The session's refusal goes on unchanged, without the file system prefix, so the model sees the
  // first cause.
  if (auto* refused = std::get_if<ToolOutcome>(&target)) co_return std::move(*refused);
  auto transport = std::get<std::shared_ptr<Transport>>(std::move(target));
  co_return co_await value_or_outcome(transport->fs(), "文件系统不可用: ");
}

awaitable<std::variant<std::string, ToolOutcome>> tool_read_file(const ToolEnv& env, const std::string& path,
                                                                 std::uint64_t max_bytes) {
  auto target = co_await tool_target_fs(env);
  if (auto* refused = std::get_if<ToolOutcome>(&target)) co_return std::move(*refused);
  auto fs = std::get<std::shared_ptr<RemoteFs>>(std::move(target));
  co_return co_await value_or_outcome(fs->read(path, max_bytes), "读取失败: ");
}

awaitable<std::optional<ToolOutcome>> tool_write_file(const ToolEnv& env, const std::string& path, std::string bytes) {
  auto target = co_await tool_target_fs(env);
  if (auto* refused = std::get_if<ToolOutcome>(&target)) co_return std::move(*refused);
  auto fs = std::get<std::shared_ptr<RemoteFs>>(std::move(target));
  co_return co_await failure_outcome(fs->write(path, std::move(bytes), true), "写入失败: ");
}

awaitable<void> tool_audit(const ToolEnv& env, std::string kind, json payload, std::optional<std::string> session_id) {
  // Without a store the row is silently skipped, and the tool's own result is unaffected.
  if (!env.store) co_return;
  store::AuditRecord row;
  row.source = "ai";
  row.kind = std::move(kind);
  row.session_id = session_id ? std::move(session_id) : env.scope.session_id;
  row.asset_id = env.scope.asset_id;
  row.payload = std::move(payload);
  // The exit code is fixed at 0, so a caller with a real exit status to record has to put it in
  // the payload.
  row.exit_code = 0;
  co_await store::store_record_audit(*env.store, std::move(row));
}

ToolOutcome outcome_of_error(std::string_view prefix, const std::exception& e) {
  return outcome_err(fmt::format("{}{}", prefix, e.what()));
}

awaitable<std::optional<ToolOutcome>> failure_outcome(awaitable<void> op, std::string_view prefix) {
  try {
    // The operation starts only when awaited, so what it throws lands in this try.
    co_await std::move(op);
  } catch (const std::exception& e) {
    co_return outcome_of_error(prefix, e);
  }
  co_return std::nullopt;
}

}  // namespace pelorix::ai
