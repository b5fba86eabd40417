// Port-forward commands: report whether forwards can be made here, open a
// local or a SOCKS forward through a live SSH session, list and remove them.
// What runs on a forward's port is the forward library's; this file checks
// the session, binds the port and keeps the table.
#include <fmt/format.h>

#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "base/error.hpp"
#include "store/ids.hpp"
#include "transport/forward/forward.hpp"
#include "transport/offline_transport.hpp"

namespace pelorix::commands {
namespace {

constexpr std::string_view kRefusedOnPlatform =
    "端口转发在岚舟舟台上暂不可用 —— 请改用舟台平台自带的转发功能，或改用 SSH 隧道";
constexpr std::string_view kRefusedForLocal =
    "本机就是目标机器，端口转发没有意义 —— 它存在的理由是把远端的口子搬到本机；要访问内网其他主机，请先建一台 SSH 资产并连上";

void check_platform(const HostPlatform& p) {
  if (!p.available) throw AppError(ErrorKind::Unsupported, std::string(kRefusedOnPlatform));
}

// The session's SSH transport now; Unsupported for a session of another
// kind. The test is on the transport itself, so a Docker host reached over
// SSH passes.
std::shared_ptr<ssh::SshTransport> ssh_transport_of(const session::Session& s) {
  auto link = session::session_transport(s);
  if (auto ssh = transport_as<ssh::SshTransport>(link)) return ssh;
  // An SSH session off line has no SSH link to show, yet it is one.
  if (auto offline = transport_as<OfflineTransport>(link)) offline->refuse();
  if (s.kind == AssetKind::Local) throw AppError(ErrorKind::Unsupported, std::string(kRefusedForLocal));
  throw AppError(ErrorKind::Unsupported, fmt::format("端口转发需要 SSH 会话（当前是 {} 会话）", records::enum_name(s.kind)));
}

// Each new connection asks the registry again, so a forward follows its
// session onto the transport a reconnection gave it.
forward::SshTransportSource transport_source(const std::shared_ptr<session::SessionRegistry>& reg,
                                             std::string session_id) {
  return [weak = std::weak_ptr(reg), session_id = std::move(session_id)] {
    auto reg = weak.lock();
    if (!reg) throw AppError(ErrorKind::Disconnected, "会话 " + session_id);
    auto s = session::session_get(*reg, session_id);
    auto ssh = transport_as<ssh::SshTransport>(session::session_transport(*s));
    if (!ssh) throw AppError(ErrorKind::Ssh, "SSH 连接已断开");
    return ssh;
  };
}

struct Opened {
  std::shared_ptr<session::SessionRegistry> reg;
  std::shared_ptr<forward::ForwardListener> listener;
  forward::ForwardInfo info;
};

// The checks every create makes, in their order, then the bind. Nothing is
// started or registered when one fails.
Opened open_forward(const CallRecord& call, std::string session_id, std::uint16_t listen_port, std::string kind) {
  check_platform(app_state(call).platform);
  auto reg = sessions_of(call.state);
  ssh_transport_of(*session::session_get(*reg, session_id));
  if (!call.app.io) throw_internal("I/O 运行时未就绪");
  auto listener = forward::ForwardListener::bind(call.app.io, app_state(call).platform.listen_host, listen_port);
  forward::ForwardInfo info;
  info.id = store::store_new_id();
  info.session_id = std::move(session_id);
  info.listen_port = listener->port();
  info.kind = std::move(kind);
  info.created_at = store::store_now_ms();
  return {std::move(reg), std::move(listener), std::move(info)};
}

json register_forward(session::SessionRegistry& reg, const std::shared_ptr<ForwardEntry>& entry) {
  reg.forwards.put(entry->info.id, entry);
  return records::to_value(entry->info);
}

}  // namespace

awaitable<json> forward_env(const CallRecord& call) {
  const auto& p = app_state(call).platform;
  co_return records::to_value(forward::PlatformInfo{p.available, p.platform, p.listen_host});
}

awaitable<json> forward_create(const CallRecord& call, std::string session_id, std::uint16_t listen_port,
                               std::string target_host, std::uint16_t target_port) {
  auto opened = open_forward(call, std::move(session_id), listen_port, "local");
  opened.info.target_host = target_host;
  opened.info.target_port = target_port;
  forward::ForwardTarget target{std::move(target_host), target_port,
                                transport_source(opened.reg, opened.info.session_id)};
  auto entry = forward::forward_spawn_local(std::move(opened.info), std::move(opened.listener), std::move(target));
  co_return register_forward(*opened.reg, entry);
}

awaitable<json> forward_create_socks(const CallRecord& call, std::string session_id, std::uint16_t listen_port) {
  auto opened = open_forward(call, std::move(session_id), listen_port, "socks");
  auto source = transport_source(opened.reg, opened.info.session_id);
  auto entry = forward::forward_spawn_socks(std::move(opened.info), std::move(opened.listener), std::move(source));
  co_return register_forward(*opened.reg, entry);
}

awaitable<json> forward_list(const CallRecord& call) {
  json out = json::array();
  for (const auto& entry : sessions_of(call.state)->forwards.values()) out.push_back(records::to_value(entry->info));
  co_return out;
}

awaitable<json> forward_remove(const CallRecord& call, std::string id) {
  if (auto entry = sessions_of(call.state)->forwards.take(id)) forward::forward_stop(**entry);
  co_return nullptr;
}

std::vector<CommandFn> forward_commands() {
  using records::bind;
  return {
      bind<forward_env>("forward_env", "PlatformInfo"),
      bind<forward_create, "sessionId", "listenPort", "targetHost", "targetPort">("forward_create", "ForwardInfo"),
      bind<forward_create_socks, "sessionId", "listenPort">("forward_create_socks", "ForwardInfo"),
      bind<forward_list>("forward_list", "list of ForwardInfo"),
      bind<forward_remove, "id">("forward_remove", "null"),
  };
}

}  // namespace pelorix::commands
