// Terminal commands: open a tab on a live session, attach further channels
// with a replay, type, take and give up control, resize, read the screen and
// the history, close. The tab's client rules and the output pump live in the
// terminal area; this file looks tabs up and shapes the replies.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>


#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "records/session_args.hpp"
#include "commands/session_services.hpp"
#include "base/error.hpp"
#include "base/path_argument.hpp"
#include "base/spawn.hpp"
#include "session/close_tab.hpp"
#include "session/tab_pump.hpp"
#include "store/ids.hpp"
#include "store/recordings.hpp"
#include "terminal/event_sink.hpp"
#include "terminal/output_pump.hpp"
#include "terminal/recording.hpp"
#include "terminal/tab_clients.hpp"
#include "terminal/transcoder.hpp"

namespace pelorix::commands {
namespace {

using terminal::TerminalTab;

constexpr std::uint64_t kAttachReplayDefault = 4ull << 20;
constexpr std::uint64_t kDumpDefault = 512ull << 10;
constexpr std::uint64_t kExportDefault = 4ull << 20;
constexpr std::string_view kLineTabBanner =
    "[Pelorix] WinRM 非交互模式（每条命令新 shell，不支持 vim/top）\r\nPS> ";
constexpr std::string_view kLinePrompt = "PS> ";
constexpr std::chrono::seconds kLineExecLimit{120};

std::shared_ptr<TerminalTab> tab_of(const CallRecord& call, const std::string& tab_id) {
  return session::session_get_tab(*sessions_of(call.state), tab_id);
}

// A line-mode tab: the server writes its content; it has no shell, pump or
// handle, and opening it leaves the session's status and idle time alone.
std::string open_line_tab(const CallRecord& call, session::Session& s, std::uint16_t cols, std::uint16_t rows,
                          const Channel& channel, const std::string& client) {
  auto tab = TerminalTab::create(store::store_new_id(), s.id, cols, rows, s.encoding);
  terminal::terminal_deliver_output(*tab, std::string(kLineTabBanner));
  terminal::terminal_send_replay(*tab, channel, 0, client);
  terminal::terminal_claim_if_free(*tab, client);
  session::session_register_tab(*sessions_of(call.state), tab, nullptr, session::TabJoin::KeepStatus);
  terminal::emit_terminal_control(call.app.emitter.get(), *tab);
  return tab->tab_id;
}

// Stores a recording's final byte count and end time; a row that cannot
// be completed fails nothing (the recording itself went on).
awaitable<void> complete_recording_row(store::StorePool pool, std::string row_id, std::uint64_t bytes) {
  try {
    auto ending = pool.run([&](store::Connection& c) {
      store::store_end_recording(c, row_id, bytes, store::store_now_ms());
    });
    co_await std::move(ending);
  } catch (const AppError&) {
  }
}

// One read of a tab (its screen, its replay), weighed by what it will
// copy, feed and render: a screen far behind a flood or a long replay is
// read off the connection loop, so its other connections do not wait.
struct TabRead {
  std::shared_ptr<TerminalTab> tab;
  std::size_t weight = 0;
};
std::size_t weigh(const TabRead& read) { return read.weight; }

template <class F>
awaitable<json> read_tab(TabRead read, F fn) {
  auto reading = cpu_work(std::move(read), [fn = std::move(fn)](TabRead& r) { return json(fn(*r.tab)); });
  co_return co_await std::move(reading);  // named first (see runtime.hpp)
}

void require_controller(const TerminalTab& tab, const std::string& client) {
  if (terminal::terminal_controller_read(tab) != client) throw AppError(ErrorKind::NotController);
}

// Any input into a tab the assistant drives takes it back, before (and
// whatever) the checks below decide about the input itself.
void end_takeover_by_user(const CallRecord& call, const std::string& tab_id) {
  if (!app_state(call).takeovers) return;
  auto token = app_state(call).takeovers->lookup(tab_id);
  if (!token) return;
  ai::takeover_finish(*app_state(call).takeovers, *sessions_of(call.state), tab_id, *token, ai::kReasonUserTookBack);
}

}  // namespace

awaitable<json> terminal_attach(const CallRecord& call, std::string session_id, std::uint16_t cols,
                                std::uint16_t rows, Channel channel, std::optional<std::string> client_id) {
  const std::string client = terminal::terminal_client_id_or_default(client_id);
  auto& reg = *sessions_of(call.state);
  auto s = session::session_get(reg, session_id);
  if (session::session_kind_uses_line_tabs(s->kind)) co_return open_line_tab(call, *s, cols, rows, channel, client);

  auto transport = s->transport();
  if (!transport) throw AppError(ErrorKind::Disconnected, "会话 " + s->id);
  // Before the shell exists, so nothing is left half made when it fails.
  auto services = session_services_of(call.state);
  auto shell = co_await transport->open_shell(cols, rows);
  auto tab = TerminalTab::create(store::store_new_id(), s->id, cols, rows, s->encoding);
  terminal::terminal_send_replay(*tab, channel, 0, client);
  terminal::terminal_claim_if_free(*tab, client);
  session::session_register_tab(reg, tab, shell, session::TabJoin::MarkConnected);
  // After the shell's end the tab stays listed as exited until it is
  // closed; the link watch tells its clients and decides on reconnecting.
  session::session_start_tab_pump(services, tab, shell);
  terminal::emit_terminal_control(call.app.emitter.get(), *tab);
  co_return tab->tab_id;
}

awaitable<json> terminal_attach_tab(const CallRecord& call, std::string tab_id,
                                    std::optional<records::Usize> replay_bytes, Channel channel,
                                    std::optional<std::string> client_id) {
  const std::string client = terminal::terminal_client_id_or_default(client_id);
  auto tab = tab_of(call, tab_id);
  terminal::terminal_send_replay(*tab, channel, replay_bytes ? replay_bytes->value : kAttachReplayDefault, client);
  terminal::terminal_claim_if_free(*tab, client);
  terminal::emit_terminal_control(call.app.emitter.get(), *tab);
  co_return terminal::terminal_tab_info(*tab);
}

awaitable<json> terminal_list(const CallRecord& call) {
  auto& reg = *sessions_of(call.state);
  json out = json::array();
  const auto now = store::store_now_ms();
  for (const auto& s : reg.sessions.values()) {
    for (const auto& found : reg.tabs.of_session(s->id)) {
      const TerminalTab& tab = *found;
      json entry = terminal::terminal_tab_info(tab);
      entry["sessionName"] = s->name;
      entry["sessionKind"] = records::enum_name(s->kind);
      const auto last = static_cast<std::int64_t>(tab.last_output_ms.load());
      entry["lastOutputMsAgo"] = now > last ? static_cast<std::uint64_t>(now - last) : 0;
      out.push_back(std::move(entry));
    }
  }
  co_return out;
}

awaitable<json> terminal_claim(const CallRecord& call, std::string tab_id, std::optional<std::string> client_id) {
  const std::string client = terminal::terminal_client_id_or_default(client_id);
  auto tab = tab_of(call, tab_id);
  auto previous = terminal::terminal_take_control(*tab, client);
  terminal::emit_terminal_control(call.app.emitter.get(), *tab);
  co_return previous ? json(*previous) : json(nullptr);
}

// Replies whether the call gave up control (a boolean, not null).
awaitable<json> terminal_release(const CallRecord& call, std::string tab_id, std::optional<std::string> client_id) {
  const std::string client = terminal::terminal_client_id_or_default(client_id);
  auto tab = tab_of(call, tab_id);
  bool released = terminal::terminal_release_control(*tab, client);
  terminal::emit_terminal_control(call.app.emitter.get(), *tab);
  co_return released;
}

// The typed bytes are never logged.
awaitable<json> terminal_write(const CallRecord& call, records::WriteArgs args) {
  end_takeover_by_user(call, args.tab_id);
  const std::string client = terminal::terminal_client_id_or_default(args.client_id);
  auto tab = tab_of(call, args.tab_id);
  require_controller(*tab, client);
  std::string bytes(args.data.begin(), args.data.end());
  co_await terminal::terminal_write_input(*tab, std::move(bytes));
  if (call.connection) call.connection->preferred = tab->pump_home.read([](const auto& home) { return home; });
  co_return nullptr;
}

awaitable<json> terminal_resize(const CallRecord& call, std::string tab_id, std::uint16_t cols, std::uint16_t rows,
                                std::optional<std::string> client_id) {
  auto tab = tab_of(call, tab_id);
  require_controller(*tab, terminal::terminal_client_id_or_default(client_id));
  if (cols < 1 || cols > 1024 || rows < 1 || rows > 1024) throw AppError(ErrorKind::BadParam, "非法终端尺寸");
  terminal::terminal_tab_resize(*tab, cols, rows);
  if (auto shell = tab->input.read([](const auto& in) { return in; })) {
    try {
      co_await shell->resize(cols, rows);
    } catch (const AppError&) {
      // The screen model already has the new size; a shell that is ending
      // cannot take it and needs none.
    }
  }
  co_return nullptr;
}

awaitable<json> terminal_detach(const CallRecord& call, std::string tab_id, std::optional<std::string> channel_id) {
  auto tab = tab_of(call, tab_id);
  if (channel_id && !channel_id->empty())
    terminal::terminal_remove_channel(*tab, *channel_id);
  else
    terminal::terminal_clear_clients(*tab);
  terminal::emit_terminal_control(call.app.emitter.get(), *tab);
  co_return nullptr;
}

awaitable<json> terminal_close_tab(const CallRecord& call, std::string tab_id, std::optional<std::string> mode,
                                   std::optional<std::string> client_id) {
  const std::string client = terminal::terminal_client_id_or_default(client_id);
  auto tab = tab_of(call, tab_id);
  if (mode && *mode == "detach") {
    terminal::terminal_remove_client(*tab, client);
    terminal::emit_terminal_control(call.app.emitter.get(), *tab);
  } else {
    session::session_close_tab(*sessions_of(call.state), call.app.emitter.get(), tab);
  }
  co_return nullptr;
}

awaitable<json> session_open_line_tab(const CallRecord& call, std::string session_id, std::uint16_t cols,
                                      std::uint16_t rows, Channel channel, std::optional<std::string> client_id) {
  auto s = session::session_get(*sessions_of(call.state), session_id);
  if (!session::session_kind_uses_line_tabs(s->kind)) throw AppError(ErrorKind::BadParam, "该会话不是 WinRM");
  co_return open_line_tab(call, *s, cols, rows, channel, terminal::terminal_client_id_or_default(client_id));
}

// Runs one line as a command on the session's transport and writes the
// echo, the output and a new prompt into the tab. A failing command is
// shown in the tab; the call itself still succeeds.
awaitable<json> session_line_exec(const CallRecord& call, std::string tab_id, std::string line) {
  auto& reg = *sessions_of(call.state);
  auto tab = session::session_get_tab(reg, tab_id);
  auto s = session::session_of_tab(reg, tab_id);
  terminal::terminal_deliver_output(*tab, line + "\r\n");
  std::string shown;
  try {
    auto transport = s->transport();
    if (!transport) throw AppError(ErrorKind::Disconnected, "会话 " + s->id);
    auto out = co_await transport->exec(std::move(line), kLineExecLimit);
    shown = std::move(out.stdout_text) + out.stderr_text;
    if (shown.empty() || shown.back() != '\n') shown += '\n';
  } catch (const AppError& e) {
    shown = "[错误] " + e.display() + "\n";
  }
  terminal::terminal_deliver_output(*tab, std::move(shown));
  terminal::terminal_deliver_output(*tab, std::string(kLinePrompt));
  co_return nullptr;
}

awaitable<json> terminal_screen_text(const CallRecord& call, std::string tab_id) {
  auto tab = tab_of(call, tab_id);
  auto reading = read_tab({tab, terminal::terminal_screen_read_weight(*tab)}, terminal::terminal_screen_text_read);
  co_return co_await std::move(reading);
}

awaitable<json> terminal_snapshot(const CallRecord& call, std::string tab_id) {
  auto tab = tab_of(call, tab_id);
  auto reading = read_tab({tab, terminal::terminal_screen_read_weight(*tab)}, [](TerminalTab& t) {
    return terminal::screen_snapshot_to_json(terminal::terminal_screen_snapshot(t));
  });
  co_return co_await std::move(reading);
}

awaitable<json> terminal_tail(const CallRecord& call, std::string tab_id, records::Usize n) {
  auto tab = tab_of(call, tab_id);
  auto reading = read_tab({tab, terminal::terminal_tail_read_weight(*tab)}, [n = n.value](TerminalTab& t) {
    return terminal::terminal_tail_lines(t, n);
  });
  co_return co_await std::move(reading);
}

awaitable<json> terminal_set_visible(const CallRecord& call, std::string tab_id, bool visible) {
  tab_of(call, tab_id)->visible.store(visible);
  co_return nullptr;
}

awaitable<json> terminal_dump(const CallRecord& call, std::string tab_id, std::optional<records::Usize> max_bytes) {
  auto tab = tab_of(call, tab_id);
  const std::uint64_t max = max_bytes ? max_bytes->value : kDumpDefault;
  auto reading = read_tab({tab, terminal::terminal_replay_read_weight(*tab, max)}, [max](TerminalTab& t) {
    return utf8_lossy(terminal::terminal_replay_tail(t, max));
  });
  co_return co_await std::move(reading);
}

awaitable<json> terminal_switch_encoding(const CallRecord& call, std::string tab_id, std::string encoding) {
  auto tab = tab_of(call, tab_id);
  auto index = terminal::terminal_parse_encoding(encoding);
  if (!index) throw AppError(ErrorKind::BadParam, "未知编码 " + encoding);
  terminal::terminal_set_encoding(*tab, *index);
  co_return nullptr;
}

// Writes the raw tail to a file of the server host; replies the number of
// bytes written.
awaitable<json> terminal_export_log(const CallRecord& call, std::string tab_id, std::string path,
                                    std::optional<records::Usize> max_bytes) {
  check_path_argument(path);
  auto tab = tab_of(call, tab_id);
  // Copied on the pool too: a long replay costs the connection loop nothing.
  auto job = [path, tab, max = max_bytes ? max_bytes->value : kExportDefault]() -> std::uint64_t {
    const std::string bytes = terminal::terminal_replay_tail(*tab, max);
    auto fail = [&](int err) { throw AppError(ErrorKind::BadParam, "写入 " + path + " 失败: " + std::strerror(err)); };
    // Non-blocking so a FIFO at the path fails the export (no reader, or
    // one that stops reading) instead of holding a pool thread for ever.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) fail(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        fail(err);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) fail(errno);
    return done;
  };
  std::uint64_t written = co_await offload(std::move(job));
  co_return written;
}

// Records the tab's shell output from now on into `path` on the server
// host (not confined: a local session reaches the same files anyway). The
// row is written before the file is opened, so a file that cannot be
// opened leaves the row and the running recording, if any, as they were.
awaitable<json> terminal_record_start(const CallRecord& call, std::string tab_id, std::string path) {
  auto& reg = *sessions_of(call.state);
  auto tab = session::session_get_tab(reg, tab_id);
  auto s = session::session_of_tab(reg, tab_id);
  store::RecordingStart row{store::store_new_id(), s->id, tab_id, path, store::store_now_ms()};
  co_await store_pool(call.state).run([&row](store::Connection& c) { store::store_insert_recording(c, row); });
  // A recording replaced later, or ended by the tab's close, completes its
  // row by itself; a stop does it in its reply's time.
  terminal::TabRecording::RowCompletion complete = [pool = store_pool(call.state), io = call.app.io,
                                                    id = row.id](std::uint64_t bytes) {
    spawn_detached(io, complete_recording_row(pool, id, bytes));
  };
  auto open = [path, id = row.id, complete = std::move(complete)] {
    return terminal::TabRecording::open(path, id, complete);
  };
  auto rec = co_await offload(std::move(open));
  terminal::terminal_record_install(*tab, std::move(rec));
  co_return nullptr;
}

// Replies the bytes the stopped recording wrote (0 when none ran) and
// completes its row; a row that cannot be completed does not fail the stop.
awaitable<json> terminal_record_stop(const CallRecord& call, std::string tab_id) {
  auto tab = tab_of(call, tab_id);
  auto rec = terminal::terminal_record_take(*tab);
  if (!rec) co_return 0;
  const std::uint64_t bytes = co_await rec->finish();
  co_await complete_recording_row(store_pool(call.state), rec->row_id, bytes);
  co_return bytes;
}

std::vector<CommandFn> terminal_commands() {
  using records::bind;
  return {
      bind<session_open_line_tab, "sessionId", "cols", "rows", "channel", "clientId">("session_open_line_tab", "text"),
      bind<session_line_exec, "tabId", "line">("session_line_exec", "null"),
      bind<terminal_attach, "sessionId", "cols", "rows", "channel", "clientId">("terminal_attach", "text"),
      bind<terminal_attach_tab, "tabId", "replayBytes", "channel", "clientId">("terminal_attach_tab", "TabInfo"),
      bind<terminal_list>("terminal_list", "list of TabListEntry"),
      bind<terminal_claim, "tabId", "clientId">("terminal_claim", "text or null"),
      bind<terminal_release, "tabId", "clientId">("terminal_release", "null"),
      bind<terminal_write, "args">("terminal_write", "null"),
      bind<terminal_resize, "tabId", "cols", "rows", "clientId">("terminal_resize", "null"),
      bind<terminal_detach, "tabId", "channelId">("terminal_detach", "null"),
      bind<terminal_close_tab, "tabId", "mode", "clientId">("terminal_close_tab", "null"),
      bind<terminal_screen_text, "tabId">("terminal_screen_text", "text"),
      bind<terminal_snapshot, "tabId">("terminal_snapshot", "ScreenSnapshot"),
      bind<terminal_tail, "tabId", "n">("terminal_tail", "list of texts"),
      bind<terminal_set_visible, "tabId", "visible">("terminal_set_visible", "null"),
      bind<terminal_dump, "tabId", "maxBytes">("terminal_dump", "text"),
      bind<terminal_switch_encoding, "tabId", "encoding">("terminal_switch_encoding", "null"),
      bind<terminal_record_start, "tabId", "path">("terminal_record_start", "null"),
      bind<terminal_record_stop, "tabId">("terminal_record_stop", "null"),
      bind<terminal_export_log, "tabId", "path", "maxBytes">("terminal_export_log", "null"),
  };
}

}  // namespace pelorix::commands
