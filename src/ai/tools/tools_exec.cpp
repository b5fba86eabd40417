// exec_commands: a batch of up to 20 shell commands run one after another
// on the scope's host. Each command is raced with the job's cancellation,
// so a cancel ends the batch at once and the model learns which commands
// did not run. A lost connection ends the batch too: the remaining
// commands would fail the same way.
#include <filesystem>

#include <fmt/format.h>

#include "ai/tools/prompt_texts.hpp"
#include "ai/tools/server_tools.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_executor.hpp"
#include "ai/tools/tool_row.hpp"
#include "ai/tools/tool_schema.hpp"
#include "base/error.hpp"
#include "base/race.hpp"
#include "transport/local_transport.hpp"

namespace pelorix::ai {
namespace {

constexpr std::size_t kMaxCommands = 20;
constexpr std::uint64_t kDefaultTimeoutS = 60;
constexpr std::uint64_t kMaxTimeoutS = 300;

bool is_link_lost(ErrorKind kind) {
  return kind == ErrorKind::Ssh || kind == ErrorKind::WinRm || kind == ErrorKind::Disconnected;
}

struct ExecResult {
  std::optional<ExecOutput> out;
  std::optional<AppError> error;
};

// The command's result or its error, never thrown: a failed command is
// reported in the batch and the batch goes on, where a thrown error would
// end the race with the cancellation below and the batch with it.
awaitable<ExecResult> exec_caught(std::shared_ptr<Transport> transport, std::string command,
                                  std::chrono::seconds timeout) {
  ExecResult r;
  try {
    auto running = transport->exec(std::move(command), timeout);  // not built inside the co_await (GCC 12)
    r.out = co_await std::move(running);
  } catch (const AppError& e) {
    r.error = e;
  } catch (const std::exception& e) {
    r.error = AppError(ErrorKind::Internal, e.what());
  }
  co_return r;
}

std::string exec_commands_summary(const json& args) {
  const auto commands = tool_arg_str_list(args, "commands");
  if (commands.empty()) return "执行命令";
  if (commands.size() == 1) return commands[0];
  return fmt::format("{} 等 {} 条命令", commands[0], commands.size());
}

// A command with no pager and nothing to read: one that would page its
// output or wait for input cannot hold the call. Written for a POSIX
// shell, as the login shell of a host is taken to be.
std::string without_pager_or_input(AssetKind kind, const std::string& command) {
  if (kind != AssetKind::Local && kind != AssetKind::Ssh) return command;
  return "export PAGER=cat GIT_PAGER=cat SYSTEMD_PAGER= MANPAGER=cat; exec </dev/null\n" + command;
}

void append_block(std::string& buffer, const std::string& command, const ExecOutput& out) {
  auto stdout_capped = cap_tool_output(out.stdout_text);
  auto stderr_capped = cap_tool_output(out.stderr_text);
  buffer += fmt::format("$ {}\n{}", command, stdout_capped.text);
  if (!stderr_capped.text.empty()) buffer += fmt::format("[stderr]\n{}\n", stderr_capped.text);
  buffer += fmt::format("[exit_code={}]\n", out.exit_code.value_or(-1));
  if (stdout_capped.truncated || stderr_capped.truncated || out.truncated) buffer += "[输出已截断]\n";
}

}  // namespace

GuardContext exec_commands_context(const ToolEnv& env, const json&) {
  GuardContext where;
  auto target = tool_target_session(env);
  auto* transport = std::get_if<std::shared_ptr<Transport>>(&target);
  if (!transport) return where;
  const AssetKind kind = (*transport)->kind();
  if (kind == AssetKind::Ssh) return where;  // a login starts in the home directory
  where.cwd = GuardPlace::unknown();
  if (auto local = kind == AssetKind::Local ? transport_as<LocalTransport>(*transport) : nullptr) {
    const std::string dir = local->start_dir();
    if (!dir.empty() && dir.front() == '/') {
      std::string normal = std::filesystem::path(dir).lexically_normal().string();
      while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
      where.cwd = GuardPlace::at(std::move(normal));
    } else {
      where.cwd = GuardPlace::home();
    }
  }
  return where;
}

awaitable<ToolOutcome> exec_commands_tool(const ToolEnv& env, const json& args) {
  const auto commands = tool_arg_str_list(args, "commands");
  if (commands.empty()) co_return outcome_err("commands 为空");
  if (commands.size() > kMaxCommands) co_return outcome_err("一次最多 20 条命令");
  const auto timeout = std::chrono::seconds(std::min(tool_arg_u64(args, "timeout").value_or(kDefaultTimeoutS), kMaxTimeoutS));

  auto target = tool_target_session(env);
  if (auto* refused = std::get_if<ToolOutcome>(&target)) co_return std::move(*refused);
  auto transport = std::get<std::shared_ptr<Transport>>(std::move(target));
  const auto cancel = env.job->cancel;

  std::string buffer;
  bool aborted = false;
  std::optional<std::int32_t> last_exit;
  for (const auto& command : commands) {
    if (cancel->raised()) {
      aborted = true;
      buffer += fmt::format("$ {}\n[已取消，未执行]\n", command);
      break;
    }
    auto running = exec_caught(transport, without_pager_or_input(transport->kind(), command), timeout);
    auto cancelled = cancel->wait();
    auto first = co_await race(std::move(running), std::move(cancelled));
    if (first.index() == 1) {
      aborted = true;
      buffer += fmt::format("$ {}\n[已取消]\n", command);
      break;
    }
    auto& result = std::get<0>(first);
    const auto& failed = result.error;
    if (result.out) {
      last_exit = result.out->exit_code;
      append_block(buffer, command, *result.out);
    }
    if (!failed) continue;
    if (is_link_lost(failed->kind()))
      co_return outcome_err(fmt::format("命令「{}」执行失败：{}\n连接已断开，请停止排查并提示用户重新连接。", command,
                                        failed->display()));
    buffer += fmt::format("$ {}\n[执行失败: {}]\n", command, failed->display());
  }

  if (!aborted) co_return ToolOutcome{std::move(buffer), true, false, last_exit};
  co_return ToolOutcome{fmt::format("{}\n（用户中止了这一批命令，后面的没有执行）", buffer), false, false, last_exit};
}

// exec_commands ends its batch itself on a cancel.
extern const ToolRow exec_commands_row{
    .name = "exec_commands",
    .description = prompts::tool::kExecCommands,
    .parameters =
        [] {
          json commands = schema::string_array();
          commands["description"] = "要执行的命令列表";
          return schema::object(
              {{"commands", commands}, {"timeout", schema::prop("number", "每条命令超时秒数，默认 60")}}, {"commands"});
        },
    .body = exec_commands_tool,
    .on_cancel = OnCancel::RunToEnd,
    .in_plan_mode = false,
    .read_before_write = false,
    .classify =
        [](const json& args, std::span<const std::string> rules, const GuardContext& where) {
          return guard_classify_commands(tool_arg_str_list(args, "commands"), rules, where);
        },
    .summary = exec_commands_summary,
    .context = exec_commands_context,
};

}  // namespace pelorix::ai
