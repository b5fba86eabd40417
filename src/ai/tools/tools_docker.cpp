// The container tools: docker_ps, docker_logs, docker_exec and
// docker_control, run by the scope's session through the docker command
// line. Caller values go in as single POSIX shell words (the tools run on
// the session's POSIX shell whatever the console uses), and a container id
// starting with "-" is refused before anything runs.
#include <fmt/format.h>

#include <array>
#include <algorithm>
#include <chrono>
#include <functional>

#include "ai/tools/prompt_texts.hpp"
#include "ai/tools/server_tools.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_executor.hpp"
#include "ai/tools/tool_row.hpp"
#include "ai/tools/tool_schema.hpp"
#include "docker/cli.hpp"
#include "docker/listings.hpp"
#include "base/error.hpp"
#include "base/white_space.hpp"

namespace pelorix::ai {
namespace {

// The tool bodies check the model's arguments, find the scope's session, run one docker command
// there and turn its output into text for the model. Logs and lifecycle actions build their
// command line through docker_on_target, which folds session and run failures into one variant;
// the listing and the in-container command use the docker library's own calls. A ToolOutcome in
// such a variant ends the tool at once, before any filtering, auditing or success text. The rows
// decide what is allowed while planning, what needs confirming and what a cancel may abandon.
constexpr auto kDockerLimit = std::chrono::seconds(60);
constexpr std::uint64_t kTailDefault = 200;
constexpr std::uint64_t kTailMax = 5000;
constexpr auto kForm = docker::QuoteForm::Posix;

// The action becomes docker's subcommand, so it must match an entry exactly: "Stop" is refused. A
// new entry also needs a look at guard_classify_docker_action, the row's schema and the summary's
// wording.
constexpr std::array<std::string_view, 7> kActions = {"start", "stop", "restart", "pause", "unpause", "kill", "rm"};

// Text made of nothing but white space counts as blank, so output holding just a line break is
// reported as empty.
bool blank(std::string_view s) { return trim_white_space(s).empty(); }

// Options appear only when given: container web with tail 50 reads 查看容器 web 的日志（末尾 50 行）, and
// without tail the default is not mentioned. An empty grep is left out too.
std::string docker_logs_summary(const json& args) {
  auto text = fmt::format("查看容器 {} 的日志", tool_arg_text(args, "container_id"));
  if (auto tail = tool_arg_u64(args, "tail")) text += fmt::format("（末尾 {} 行）", *tail);
  if (auto grep = tool_arg_str(args, "grep"); grep && !grep->empty()) text += fmt::format("，过滤 {}", *grep);
  return text;
}

std::string docker_control_summary(const json& args) {
  auto action = tool_arg_text(args, "action");
  // An action without a translation here, such as pause, is shown as given. In that case word is a
  // view into action, which must stay alive until the text is formatted.
  std::string_view word = action == "start" ? "启动" : action == "stop" ? "停止" : action == "restart" ? "重启"
                        : action == "rm"    ? "删除"
                                            : std::string_view(action);
  return fmt::format("{}容器 {}", word, tool_arg_text(args, "container_id"));
}

// Runs `args` on the scope's session: its stdout, or the target's failure
// or "{prefix}{display}".
awaitable<std::variant<std::string, ToolOutcome>> docker_on_target(const ToolEnv& env,
                                                                    std::function<docker::DockerArgs()> build,
                                                                    std::string_view prefix) {
  // The session is resolved before build is called, so a missing session is reported ahead of any
  // problem with the arguments.
  auto target = tool_target_session(env);
  if (auto* refused = std::get_if<ToolOutcome>(&target)) co_return std::move(*refused);
  auto transport = std::get<std::shared_ptr<Transport>>(std::move(target));
  std::optional<ToolOutcome> failed;
  try {
    // build runs inside the try, so an exception while the arguments are put together becomes an
    // outcome just like one from the run itself.
    co_return co_await docker::run_docker(std::move(transport), build(), kDockerLimit);
  } catch (const std::exception& e) {
    failed = outcome_of_error(prefix, e);
  }
  co_return std::move(*failed);
}

}  // namespace

// Plain, case-sensitive substring match, not a pattern. "err 1\r\nok\nerr 2\n" with "err" gives
// "err 1\nerr 2": the carriage return is dropped and no line break is added at the end.
std::string keep_lines_containing(std::string_view text, std::string_view needle) {
  std::string out;
  bool first = true;
  // The bound includes text.size(), so the piece after a final line break is looked at as an empty
  // line. With an empty needle that piece is kept as well, and "a\nb\n" comes back unchanged.
  for (std::size_t at = 0; at <= text.size();) {
    auto nl = text.find('\n', at);
    auto line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(needle) != std::string_view::npos) {
      // A flag is used because out can still be empty after an empty line was kept, and the next
      // line needs its separator all the same.
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    // Must come before the step below: npos + 1 wraps to 0 and would start the text over without
    // end.
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

awaitable<ToolOutcome> docker_ps_tool(const ToolEnv& env, const json&) {
  auto target = tool_target_session(env);
  if (auto* refused = std::get_if<ToolOutcome>(&target)) co_return std::move(*refused);
  // The listing takes no deadline from here; the 60 s limit is passed by the other container
  // tools.
  auto listing = value_or_outcome(docker::docker_list_containers(std::get<0>(std::move(target)), kForm),
                                  "docker ps 失败: ");
  auto listed = co_await std::move(listing);
  if (auto* failed = std::get_if<ToolOutcome>(&listed)) co_return std::move(*failed);
  const auto& containers = std::get<0>(listed);
  if (containers.empty()) co_return outcome_ok("没有容器");
  std::string text;
  for (const auto& c : containers) {
    // No separator flag is needed here, since a formatted line holds at least its brackets. A line
    // reads like web [running] nginx (Up 2 hours) 80/tcp.
    if (!text.empty()) text += '\n';
    text += fmt::format("{} [{}] {} ({}) {}", c.name, c.state, c.image, c.status, c.ports);
  }
  co_return outcome_ok(std::move(text));
}

awaitable<ToolOutcome> docker_logs_tool(const ToolEnv& env, const json& args) {
  auto id = tool_arg_str(args, "container_id");
  if (!id) co_return outcome_err("缺少 container_id");
  // A missing tail gives 200, and 9000 becomes 5000.
  const auto tail = std::min(tool_arg_u64(args, "tail").value_or(kTailDefault), kTailMax);
  auto grep = tool_arg_str(args, "grep");
  // The lambda holds tail and id by reference. Both live in this coroutine's frame, which stays
  // until the await below is done, so the awaitable must not be passed on beyond this function.
  auto reading = docker_on_target(
      env, [&] { return std::move(docker::DockerArgs(kForm).word("logs").word("--tail").word(std::to_string(tail)).name(*id)); },
      "取日志失败: ");
  auto read = co_await std::move(reading);
  if (auto* failed = std::get_if<ToolOutcome>(&read)) co_return std::move(*failed);
  auto text = std::get<std::string>(std::move(read));
  // Filtering happens here, so the needle does not enter the shell command. It sees just the lines
  // tail fetched: with tail 200, a match further back is not found.
  if (grep) text = keep_lines_containing(text, *grep);
  // Covers both a container that logged nothing and a filter that matched nothing.
  co_return outcome_ok(blank(text) ? std::string("日志为空") : std::move(text));
}

awaitable<ToolOutcome> docker_exec_tool(const ToolEnv& env, const json& args) {
  auto id = tool_arg_str(args, "container_id");
  auto cmd = tool_arg_str(args, "cmd");
  // Both values are dereferenced below, so this check has to come first. It tests presence, and an
  // empty string passes it.
  if (!id || !cmd) co_return outcome_err("缺少 container_id/cmd");
  auto target = tool_target_session(env);
  if (auto* refused = std::get_if<ToolOutcome>(&target)) co_return std::move(*refused);
  // id and cmd are moved into the call and must not be read after this statement.
  auto running = value_or_outcome(
      docker::docker_exec_sh(std::get<0>(std::move(target)), kForm, std::move(*id), std::move(*cmd), kDockerLimit),
      "容器内执行失败: ");
  auto ran = co_await std::move(running);
  if (auto* failed = std::get_if<ToolOutcome>(&ran)) co_return std::move(*failed);
  auto text = std::get<std::string>(std::move(ran));
  // A command that succeeds silently gets a fixed text, so the model does not mistake it for a
  // lost result.
  co_return outcome_ok(blank(text) ? std::string("(无输出)") : std::move(text));
}

// The order is arguments, session, action name, run, audit. The session found for the early check
// is dropped again, and docker_on_target resolves it anew for the run.
awaitable<ToolOutcome> docker_control_tool(const ToolEnv& env, const json& args) {
  auto id = tool_arg_str(args, "container_id");
  auto action = tool_arg_str(args, "action");
  if (!id || !action) co_return outcome_err("缺少 container_id/action");
  // docker_on_target keeps only a view of this text, so it has to be a named local that outlives
  // the await.
  const auto prefix = fmt::format("{} 失败: ", *action);
  // Checked after the target, so a lost session reads as such first.
  if (auto target = tool_target_session(env); auto* refused = std::get_if<ToolOutcome>(&target))
    co_return std::move(*refused);
  // This must stay ahead of the run, because the action is placed on the command line as docker's
  // subcommand. The error is built directly as an outcome, with the same prefix a failed run gets.
  if (std::find(kActions.begin(), kActions.end(), *action) == kActions.end())
    co_return outcome_of_error(prefix, AppError(ErrorKind::BadParam, fmt::format("不支持的动作 {}", *action)));
  // rm without --force: docker itself refuses a running container.
  auto acting = docker_on_target(env, [&] { return std::move(docker::DockerArgs(kForm).word(*action).name(*id)); },
                                 prefix);
  auto acted = co_await std::move(acting);
  if (auto* failed = std::get_if<ToolOutcome>(&acted)) co_return std::move(*failed);
  // Reached only after docker reported success, so a refused or failed action is not recorded
  // here. The record is awaited before the model is told the action is done.
  auto audit = tool_audit(env, "docker_action", json{{"action", *action}, {"container", *id}});
  co_await std::move(audit);
  co_return outcome_ok(fmt::format("{} {} 完成", *action, *id));
}


// Container calls end with their own time-out (60 s), but a cancel still
// lets the job go at once; a lifecycle change runs to its end.
extern const ToolRow docker_ps_row{
    .name = "docker_ps",
    .description = prompts::tool::kDockerPs,
    .parameters = schema::none,
    .body = docker_ps_tool,
    .on_cancel = OnCancel::Abandon,
    .in_plan_mode = true,
    .read_before_write = false,
    .classify = classify_safe,
    .summary = [](const json&) { return std::string("列出容器"); },
};

// Reading logs changes nothing, so the call is allowed while planning and is classified safe
// whatever its arguments. tail and grep are optional, and the body handles their absence.
extern const ToolRow docker_logs_row{
    .name = "docker_logs",
    .description = prompts::tool::kDockerLogs,
    .parameters =
        [] {
          return schema::object({{"container_id", schema::prop("string")},
                                 {"tail", schema::prop("number")},
                                 {"grep", schema::prop("string")}},
                                {"container_id"});
        },
    .body = docker_logs_tool,
    .on_cancel = OnCancel::Abandon,
    .in_plan_mode = true,
    .read_before_write = false,
    .classify = classify_safe,
    .summary = docker_logs_summary,
};

// The verdict ignores the arguments: cmd can be any shell text, so even a harmless looking one
// such as ls asks for confirmation. For the same reason the tool is kept out of plan mode.
extern const ToolRow docker_exec_row{
    .name = "docker_exec",
    .description = prompts::tool::kDockerExec,
    .parameters =
        [] {
          return schema::object({{"container_id", schema::prop("string")}, {"cmd", schema::prop("string")}},
                                {"container_id", "cmd"});
        },
    .body = docker_exec_tool,
    .on_cancel = OnCancel::Abandon,
    .in_plan_mode = false,
    .read_before_write = false,
    .classify = [](const json&, std::span<const std::string>,
                   const GuardContext&) { return guard_verdict(RiskLevel::Confirm, "docker_mutate", "在容器内执行命令"); },
    .summary =
        [](const json& args) {
          return fmt::format("在容器 {} 内执行 {}", tool_arg_text(args, "container_id"), tool_arg_text(args, "cmd"));
        },
};

// RunToEnd also protects the audit: a call abandoned between docker's success and the record would
// leave a changed container without an entry. The wait for docker stays bounded by the 60 s limit.
// The verdict depends on the action, unlike the fixed one of docker_exec.
extern const ToolRow docker_control_row{
    .name = "docker_control",
    .description = prompts::tool::kDockerControl,
    .parameters =
        [] {
          return schema::object({{"container_id", schema::prop("string")},
                                 {"action", schema::string_enum({"start", "stop", "restart", "rm"})}},
                                {"container_id", "action"});
        },
    .body = docker_control_tool,
    .on_cancel = OnCancel::RunToEnd,
    .in_plan_mode = false,
    .read_before_write = false,
    .classify = [](const json& args, std::span<const std::string>,
                   const GuardContext&) { return guard_classify_docker_action(tool_arg_text(args, "action")); },
    .summary = docker_control_summary,
};

}  // namespace pelorix::ai
