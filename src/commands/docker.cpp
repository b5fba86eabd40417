// Container commands: listings, inspect and stats, the lifecycle actions,
// image pull and removal, a directory listing inside a container, and the
// exec and log tabs. The runner, the quoting and the tabs live in the
// docker area; this file picks the words, runs them and shapes the reply.
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "records/fs_args.hpp"
#include "commands/session_services.hpp"
#include "docker/cli.hpp"
#include "docker/listings.hpp"
#include "docker/stream_tab.hpp"
#include "fs/session_fs.hpp"
#include "records/json_text.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/white_space.hpp"
#include "store/audit.hpp"
#include "terminal/tab_clients.hpp"
#include "transport/remote_fs.hpp"
#include "transport/shell_quote.hpp"

namespace pelorix::commands {
namespace {

using namespace std::chrono_literals;
using docker::DockerArgs;

// The session's current transport and the quoting its shell needs. A
// reconnection that replaces the transport later does not touch a command
// that already holds this one.
struct DockerTarget {
  std::shared_ptr<Transport> transport;
  docker::QuoteForm form;
  DockerArgs args() const { return DockerArgs(form); }
};

DockerTarget docker_target_of(const CallRecord& call, const std::string& session_id) {
  if (!app_state(call).sessions) throw_internal("会话表未就绪");
  auto transport = files::session_transport_of(*app_state(call).sessions, session_id);
  const auto form = docker::quote_form_for(transport->kind());
  return {std::move(transport), form};
}

awaitable<std::string> run(const DockerTarget& t, DockerArgs args, std::chrono::seconds limit) {
  co_return co_await docker::run_docker(t.transport, std::move(args), limit);
}

// Up to a listing's ten thousand records as a tree: off the loop when many
// (see runtime.hpp).
template <class R>
awaitable<json> records_json(std::vector<R> items) {
  auto building = cpu_work(std::move(items), [](const std::vector<R>& listed) {
    json out = json::array();
    for (const auto& item : listed) out.push_back(records::record_to_value(item));
    return out;
  });
  co_return co_await std::move(building);
}

// What `ls -1a` printed as names, each trimmed, blank lines dropped; at
// most as many as a directory listing holds, the rest dropped with a
// warning as docker's own listings drop theirs.
json listed_names(std::string_view text) {
  json names = json::array();
  while (!text.empty() && names.size() < kListMaxEntries) {
    auto nl = text.find('\n');
    std::string_view name = trim_white_space(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!name.empty()) names.push_back(std::string(name));
  }
  if (!trim_white_space(text).empty()) {
    log_warn("pelorix_lib::docker::listings", "列表条目超过上限，其余已忽略", {{"limit", kListMaxEntries}});
  }
  return names;
}

struct ActionWords {
  std::string_view action;
  std::string_view subcommand;
  std::chrono::seconds limit;
};

// remove never passes -f: docker refuses to remove a running container.
constexpr ActionWords kLifecycle[] = {
    {"start", "start", 60s}, {"stop", "stop", 60s},   {"restart", "restart", 60s}, {"pause", "pause", 60s},
    {"unpause", "unpause", 60s}, {"kill", "kill", 60s}, {"remove", "rm", 60s},   {"rename", "rename", 30s},
};

}  // namespace

awaitable<json> docker_ps(const CallRecord& call, std::string session_id) {
  auto t = docker_target_of(call, session_id);
  auto listing = docker::docker_list_containers(t.transport, t.form);
  auto shaping = records_json(co_await std::move(listing));
  co_return co_await std::move(shaping);
}

awaitable<json> docker_images(const CallRecord& call, std::string session_id) {
  auto t = docker_target_of(call, session_id);
  auto listing = docker::docker_list_images(t.transport, t.form);
  auto shaping = records_json(co_await std::move(listing));
  co_return co_await std::move(shaping);
}

// Docker's stdout unchanged: one JSON object per running container; the
// browser reads it.
awaitable<json> docker_stats(const CallRecord& call, std::string session_id) {
  auto t = docker_target_of(call, session_id);
  auto args = t.args();
  args.word("stats").word("--no-stream").word("--format").word("'{{json .}}'");
  co_return co_await run(t, std::move(args), 30s);
}

// Docker's document is checked and handed on as its text, never built as
// a tree: the target wrote it, and its size is the target's choice.
awaitable<CommandResult> docker_inspect(const CallRecord& call, std::string session_id, std::string container_id) {
  auto t = docker_target_of(call, session_id);
  auto args = t.args();
  args.word("inspect").name(container_id);
  std::string text = co_await run(t, std::move(args), 30s);
  // Up to 8 MiB to check: off the loop when long (see runtime.hpp).
  auto checking = cpu_work(std::move(text), [](const std::string& document) {
    try {
      return std::string(records::check_text(document));
    } catch (const records::ReadError& e) {
      throw AppError(ErrorKind::Internal, std::string("inspect 解析失败: ") + e.what());
    }
  });
  co_return CommandResult::ready_text(co_await std::move(checking));
}

awaitable<json> docker_action(const CallRecord& call, records::DockerActionArgs args) {
  // The session first: an unknown session with an unknown action reports
  // the session.
  auto t = docker_target_of(call, args.session_id);
  const ActionWords* chosen = nullptr;
  for (const auto& a : kLifecycle)
    if (a.action == args.action) chosen = &a;
  if (!chosen) throw AppError(ErrorKind::BadParam, "不支持的动作 " + args.action);

  auto words = t.args();
  words.word(chosen->subcommand).name(args.container_id);
  if (chosen->action == "rename") words.name(args.new_name.value_or(std::string()));
  co_await run(t, std::move(words), chosen->limit);

  store::AuditRecord audit{"user", "docker_action", args.session_id, std::nullopt,
                           json{{"container", args.container_id}, {"action", args.action}}, 0, std::nullopt};
  co_await store::store_record_audit(store_pool(call.state), std::move(audit));
  co_return nullptr;
}

// Docker's progress and final lines, unchanged.
awaitable<json> docker_image_pull(const CallRecord& call, std::string session_id, std::string image) {
  auto t = docker_target_of(call, session_id);
  auto args = t.args();
  args.word("pull").name(image);
  co_return co_await run(t, std::move(args), 600s);
}

awaitable<json> docker_image_remove(const CallRecord& call, std::string session_id, std::string image,
                                    std::optional<bool> force) {
  auto t = docker_target_of(call, session_id);
  auto args = t.args();
  args.word("rmi");
  if (force.value_or(false)) args.word("-f");
  args.name(image);
  co_await run(t, std::move(args), 60s);
  co_return nullptr;
}

// The names `ls -1a` prints, as listed_names takes them, in ls's order
// with . and .. kept. The path is quoted for the container's sh, which is
// POSIX whatever the target's own shell is.
awaitable<json> docker_container_list_dir(const CallRecord& call, std::string session_id, std::string container_id,
                                          std::string path) {
  auto t = docker_target_of(call, session_id);
  const std::string command = "ls -1a " + shell_quote(path);
  std::string text = co_await docker::docker_exec_sh(t.transport, t.form, container_id, command, 30s);
  co_return co_await cpu_work(std::move(text), [](const std::string& t) { return listed_names(t); });
}

// The containers, then the summary, which lists them again: its total may
// differ from the list's length when containers come or go in between.
awaitable<json> docker_overview(const CallRecord& call, std::string session_id) {
  auto t = docker_target_of(call, session_id);
  auto listing = docker::docker_list_containers(t.transport, t.form);
  auto shaping = records_json(co_await std::move(listing));
  json containers = co_await std::move(shaping);
  const docker::DockerSummary summary = co_await docker::docker_summary(t.transport, t.form);
  co_return json{{"containers", std::move(containers)}, {"hostStats", records::record_to_value(summary)}};
}

awaitable<json> docker_exec_attach(const CallRecord& call, records::DockerExecArgs args, Channel channel) {
  docker::StreamTabRequest req;
  req.session_id = std::move(args.session_id);
  req.command = args.cmd ? *args.cmd : docker::docker_exec_tab_args(args.container_id).command_line();
  req.cols = std::max(args.cols, docker::kExecMinCols);
  req.rows = std::max(args.rows, docker::kExecMinRows);
  req.origin = terminal::TabOrigin::ContainerExec;
  req.channel = std::move(channel);
  req.client_id = terminal::terminal_client_id_or_default(args.client_id);
  auto services = session_services_of(call.state);
  co_return co_await docker::docker_open_stream_tab(services, std::move(req));
}

// The tab closes itself 5 s after its last viewer leaves, unless one comes
// back by then.
awaitable<json> docker_logs_attach(const CallRecord& call, std::string session_id, std::string container_id,
                                   std::optional<std::uint64_t> tail, Channel channel,
                                   std::optional<std::string> client_id) {
  docker::StreamTabRequest req;
  req.session_id = std::move(session_id);
  req.command = docker::docker_logs_tab_args(container_id, tail.value_or(docker::kLogTailDefault)).command_line();
  req.cols = docker::kLogCols;
  req.rows = docker::kLogRows;
  req.origin = terminal::TabOrigin::ContainerLogs;
  req.channel = std::move(channel);
  req.client_id = terminal::terminal_client_id_or_default(client_id);
  req.replay_bytes = docker::kLogReplayBytes;
  req.close_when_unattended = true;
  auto services = session_services_of(call.state);
  co_return co_await docker::docker_open_stream_tab(services, std::move(req));
}

std::vector<CommandFn> docker_commands() {
  using records::bind;
  return {
      bind<docker_overview, "sessionId">("docker_overview", "JSON value"),
      bind<docker_ps, "sessionId">("docker_ps", "list of DockerContainer"),
      bind<docker_logs_attach, "sessionId", "containerId", "tail", "channel", "clientId">("docker_logs_attach", "text"),
      bind<docker_exec_attach, "args", "channel">("docker_exec_attach", "text"),
      bind<docker_action, "args">("docker_action", "null"),
      bind<docker_images, "sessionId">("docker_images", "list of DockerImage"),
      bind<docker_image_pull, "sessionId", "image">("docker_image_pull", "text"),
      bind<docker_image_remove, "sessionId", "image", "force">("docker_image_remove", "null"),
      bind<docker_inspect, "sessionId", "containerId">("docker_inspect", "JSON value"),
      bind<docker_stats, "sessionId">("docker_stats", "text"),
      bind<docker_container_list_dir, "sessionId", "containerId", "path">("docker_container_list_dir", "list of texts"),
  };
}

}  // namespace pelorix::commands
