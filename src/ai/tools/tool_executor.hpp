// The assistant's tool executor: runs one tool call that plan mode, the risk
// guard, the write gate and any confirmation have let through, and gives
// back its outcome. It never fails as an operation: an unknown tool, a
// missing argument or an unreachable target all become an outcome with ok
// false. It keeps no state between calls; the per-job state lives in the
// job's context (job_tool_state).
//
// Also here: what the tools share (the target session, the output cap, the
// audit row a changing tool writes, the race with the job's cancellation).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ai/tools/tool_env.hpp"
#include "ai/tools/tool_outcome.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "transport/remote_fs.hpp"
#include "transport/transport.hpp"

namespace pelorix::ai {

// Runs the row of the exact (case-sensitive) name, as its cancel policy and
// write gate say; "未知工具 {}" for a name without a row.
awaitable<ToolOutcome> execute_tool(const ToolEnv& env, const std::string& name, const json& args);

inline constexpr std::size_t kToolOutputMaxLines = 400;
inline constexpr std::size_t kToolOutputMaxBytes = 122880;

struct CappedOutput {
  std::string text;
  bool truncated = false;
};

// At most 400 lines and 122880 bytes (cut at a character boundary), with a
// note of the original size when anything was cut.
CappedOutput cap_tool_output(std::string_view text);

// The transport of the scope's session, or the outcome that says why there
// is none. The session itself is not kept: a reconnection may replace the
// transport, and the call works on the one it started with.
std::variant<std::shared_ptr<Transport>, ToolOutcome> tool_target_session(const ToolEnv& env);

// The file system of the scope's session, or "文件系统不可用: {}" (or the
// session's own refusal).
awaitable<std::variant<std::shared_ptr<RemoteFs>, ToolOutcome>> tool_target_fs(const ToolEnv& env);

// The whole file from the scope's file system, at most `max_bytes` (a larger
// file is refused, not cut): the target's refusal or "读取失败: {}".
awaitable<std::variant<std::string, ToolOutcome>> tool_read_file(const ToolEnv& env, const std::string& path,
                                                                 std::uint64_t max_bytes);

// Writes the whole file with a backup of the old one; none on success, else
// the target's refusal or "写入失败: {}".
awaitable<std::optional<ToolOutcome>> tool_write_file(const ToolEnv& env, const std::string& path, std::string bytes);

// One audit row of source "ai" for a tool that changed something; the
// session id defaults to the scope's. A failed insert is dropped.
awaitable<void> tool_audit(const ToolEnv& env, std::string kind, json payload,
                           std::optional<std::string> session_id = std::nullopt);

// "{prefix}{display text}" of the AppError in flight, as an error outcome.
ToolOutcome outcome_of_error(std::string_view prefix, const std::exception& e);

// The value of `op`, or its failure as "{prefix}{display text}". Build the
// call outside the co_await that awaits it (GCC 12, see runtime.hpp).
template <class T>
awaitable<std::variant<T, ToolOutcome>> value_or_outcome(awaitable<T> op, std::string_view prefix) {
  std::optional<ToolOutcome> failed;
  try {
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    failed = outcome_of_error(prefix, e);
  }
  co_return std::move(*failed);
}

// None when `op` succeeded.
awaitable<std::optional<ToolOutcome>> failure_outcome(awaitable<void> op, std::string_view prefix);

}  // namespace pelorix::ai
