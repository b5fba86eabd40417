// Terminal tabs on a container: an interactive shell inside it or its
// followed log. Each is an ordinary tab of the session, bound to a
// long-lived command stream of the session's transport instead of a login
// shell, and driven from then on by the terminal machinery (pump, input,
// attach, close). Its origin makes a reconnection leave it ended rather
// than run its command again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "docker/cli.hpp"
#include "base/hub_emitter.hpp"
#include "base/runtime.hpp"
#include "session/services.hpp"
#include "terminal/terminal_tab.hpp"

namespace pelorix::docker {

// A container tab's terminal is never smaller than this: docker's shell
// prompt and ls need room, and a browser pane that is still laying out may
// ask for 1 x 1.
inline constexpr std::uint16_t kExecMinCols = 20;
inline constexpr std::uint16_t kExecMinRows = 5;
inline constexpr std::uint16_t kLogCols = 120;
inline constexpr std::uint16_t kLogRows = 40;
inline constexpr std::uint64_t kLogTailDefault = 500;
inline constexpr std::uint64_t kLogReplayBytes = 512000;

// `exec -it <container> sh` and `logs -f --tail <n> <container>`, for the
// POSIX shell of an SSH or local session (the only ones with streams).
DockerArgs docker_exec_tab_args(std::string_view container);
DockerArgs docker_logs_tab_args(std::string_view container, std::uint64_t tail);

struct StreamTabRequest {
  std::string session_id;
  std::string command;  // the whole line, run by the target's shell
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  terminal::TabOrigin origin = terminal::TabOrigin::ContainerExec;
  Channel channel;
  std::string client_id;
  std::uint64_t replay_bytes = 0;
  bool close_when_unattended = false;
};

// Opens the stream on the session's current transport, then makes the tab:
// the channel subscribed, the client its controller, registered with the
// session without touching its idle time or status (a container tab is no
// sign of a working login), its pump started. Replies the tab id.
// NotFound "会话 {}"; the transport's refusal (Unsupported on WinRM, Ssh
// when the channel, terminal or command is refused). Nothing is left
// behind when the stream cannot be opened.
awaitable<std::string> docker_open_stream_tab(const session::SessionServices& services, StreamTabRequest request);

}  // namespace pelorix::docker
