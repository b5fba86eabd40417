// TerminalTab operations (see terminal_tab.hpp). Each step takes one of the
// tab's locks alone and releases it before the next, so there is no lock
// order among screen, transcoder and replay.
#include "terminal/terminal_tab.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <boost/asio/steady_timer.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "terminal/keys.hpp"
#include "transport/transport.hpp"

namespace pelorix::terminal {
namespace {

std::uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

constexpr std::string_view kCursorQuery = "\x1b[6n";

// Splits at line feeds, dropping a carriage return before each and the empty
// piece after a final line feed.
std::vector<std::string> split_screen_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// One catch-up step of the tab's screen on the blocking pool, off the output
// path; it asks for the next step itself while a long backlog keeps
// arriving. A tab dropped meanwhile is left alone.
void schedule_screen_catch_up(TerminalTab& tab) {
  asio::post(blocking_pool(), [weak = tab.weak_from_this()] {
    if (auto held = weak.lock(); held && held->screen.catch_up()) schedule_screen_catch_up(*held);
  });
}

// The screen's idle watch: one timer per burst of output, pushed back while
// the shell keeps writing, so a flood costs a wake-up per pause rather than
// one per chunk.
void watch_screen_idle(std::weak_ptr<TerminalTab> weak, std::shared_ptr<asio::steady_timer> timer,
                       std::chrono::steady_clock::duration wait) {
  timer->expires_after(wait);
  timer->async_wait([weak = std::move(weak), timer](const boost::system::error_code&) mutable {
    auto held = weak.lock();
    if (!held) return;
    if (auto again = held->screen.idle_step()) watch_screen_idle(std::move(weak), std::move(timer), *again);
  });
}

}  // namespace

json screen_snapshot_to_json(const ScreenSnapshot& s) {
  return json{{"text", s.text},
              {"lines", s.lines},
              {"cursorRow", s.cursor_row},
              {"cursorCol", s.cursor_col},
              {"cols", s.cols},
              {"rows", s.rows},
              {"altScreen", s.alt_screen},
              {"lastOutputMsAgo", s.last_output_ms_ago}};
}

std::shared_ptr<TerminalTab> TerminalTab::create(std::string tab_id, std::string session_id, std::uint16_t cols,
                                                 std::uint16_t rows, std::uint8_t encoding, TabOrigin origin) {
  return std::make_shared<TerminalTab>(Key{}, std::move(tab_id), std::move(session_id), cols, rows, encoding, origin);
}

TerminalTab::TerminalTab(Key, std::string tab_id_, std::string session_id_, std::uint16_t cols_,
                         std::uint16_t rows_, std::uint8_t encoding, TabOrigin origin_)
    : tab_id(std::move(tab_id_)),
      session_id(std::move(session_id_)),
      origin(origin_),
      stop(std::make_shared<AsyncEvent>()),
      screen(rows_, cols_),
      transcoder(encoding),
      replay(kReplayLimit),
      last_output_ms(now_ms()),
      cols(cols_),
      rows(rows_) {}

std::optional<std::string> terminal_ingest_output(TerminalTab& tab, std::string_view bytes) {
  tab.last_output_ms.store(now_ms());
  tab.replay.write([&](ReplayBuffer& r) { replay_buffer_push(r, bytes); });
  std::string text = tab.transcoder.write([&](TerminalTranscoder& t) { return terminal_transcoder_decode(t, bytes); });
  const ScreenFeedDue due = tab.screen.append(text);
  if (due.catch_up_now) schedule_screen_catch_up(tab);
  if (due.idle_watch)
    watch_screen_idle(tab.weak_from_this(), std::make_shared<asio::steady_timer>(blocking_pool()), kScreenIdleDelay);
  if (text.find(kCursorQuery) == std::string::npos) return std::nullopt;
  // read() feeds the backlog first, so the answer is the position after this chunk.
  CursorPos pos = tab.screen.read([](const ScreenModel& s) { return s.cursor(); });
  return "\x1b[" + std::to_string(pos.row + 1) + ";" + std::to_string(pos.col + 1) + "R";
}

std::string terminal_screen_text_read(TerminalTab& tab) {
  return tab.screen.read([](const ScreenModel& s) { return s.text(); });
}

void terminal_set_encoding(TerminalTab& tab, std::uint8_t encoding) {
  tab.transcoder.write([&](TerminalTranscoder& t) { terminal_transcoder_switch(t, encoding); });
}

std::string terminal_replay_tail(TerminalTab& tab, std::uint64_t max) {
  return tab.replay.read([&](const ReplayBuffer& r) { return replay_buffer_tail(r, max); });
}

ScreenSnapshot terminal_screen_snapshot(TerminalTab& tab) {
  ScreenSnapshot snap;
  tab.screen.read([&](const ScreenModel& s) {
    CursorPos pos = s.cursor();
    snap.text = s.text();
    snap.cursor_row = pos.row;
    snap.cursor_col = pos.col;
    snap.cols = s.cols();
    snap.rows = s.rows();
    snap.alt_screen = s.alt_screen();
  });
  snap.lines = split_screen_lines(snap.text);
  std::uint64_t now = now_ms();
  std::uint64_t last = tab.last_output_ms.load();
  snap.last_output_ms_ago = now > last ? now - last : 0;
  return snap;
}

std::vector<std::string> terminal_tail_lines(TerminalTab& tab, std::uint64_t n) {
  std::vector<std::string> lines;
  {
    std::string history = utf8_lossy(terminal_replay_tail(tab, kTailHistoryBytes));
    std::string_view rest = history;
    if (!rest.empty()) {
      for (;;) {
        auto nl = rest.find('\n');
        std::string_view piece = rest.substr(0, nl);
        while (piece.ends_with('\r')) piece.remove_suffix(1);
        lines.emplace_back(piece);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
  }
  for (auto& line : terminal_screen_snapshot(tab).lines) lines.push_back(std::move(line));
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

std::size_t terminal_screen_read_weight(TerminalTab& tab) {
  // A few bytes of text per cell of the (clamped) screen.
  const std::size_t cells =
      std::size_t{clamp_screen_dimension(tab.rows.load())} * clamp_screen_dimension(tab.cols.load());
  return tab.screen.read_cost() + 4 * cells;
}

std::size_t terminal_replay_read_weight(TerminalTab& tab, std::uint64_t max) {
  const std::uint64_t stored = tab.replay.read([](const ReplayBuffer& r) { return r.size(); });
  return static_cast<std::size_t>(std::min(max, stored));
}

std::size_t terminal_tail_read_weight(TerminalTab& tab) {
  return terminal_replay_read_weight(tab, kTailHistoryBytes) + terminal_screen_read_weight(tab);
}

awaitable<void> terminal_write_input(TerminalTab& tab, std::string bytes) {
  auto shell = tab.input.read([](const auto& in) { return in; });
  if (!shell) throw AppError(ErrorKind::Unsupported, "该会话不支持直接写入");
  // Counted for the write's whole life, so what waits for a shell that
  // reads nothing stays bounded however many writes come.
  const std::uint64_t n = bytes.size();
  const std::uint64_t before = tab.input_pending.fetch_add(n);
  struct Pending {
    std::atomic<std::uint64_t>& count;
    std::uint64_t n;
    ~Pending() { count.fetch_sub(n); }
  } pending{tab.input_pending, n};
  if (before + n > kTabInputMax) {
    const std::string cap = std::to_string(kTabInputMax >> 20) + " MiB";
    throw AppError(ErrorKind::BadParam,
                   n > kTabInputMax ? "终端单次写入不能超过 " + cap + "（本次 " + std::to_string(n) + " 字节），未写入"
                                    : "终端尚有 " + std::to_string(before) + " 字节输入未被 shell 接收，再写 " +
                                          std::to_string(n) + " 字节将超过 " + cap + " 上限，未写入");
  }
  std::string typed = bytes;
  co_await shell->write(std::move(bytes));
  tab.typed_line.write([&](std::string& t) { t = terminal_typed_after(t, typed); });
}

bool terminal_broadcast(TerminalTab& tab, std::string bytes) {
  return tab.subscribers.write([&](std::map<std::string, Subscriber>& subs) {
    if (subs.empty()) return false;
    if (subs.size() == 1) {
      subs.begin()->second.channel->send_bytes(std::move(bytes));
      return true;
    }
    for (auto& [id, sub] : subs) sub.channel->send_bytes(bytes);
    return true;
  });
}

void terminal_replace_shell(TerminalTab& tab, std::shared_ptr<ShellHandle> shell) {
  tab.input.write([&](std::shared_ptr<ShellHandle>& in) {
    in = std::move(shell);
    tab.exited.store(false);
  });
}

bool terminal_mark_shell_ended(TerminalTab& tab, const ShellHandle& shell) {
  return tab.input.write([&](const std::shared_ptr<ShellHandle>& in) {
    // A tab without input (a stream nobody types into) still reports its end.
    if (in && in.get() != &shell) return false;
    return !tab.exited.exchange(true);
  });
}

void terminal_tab_resize(TerminalTab& tab, std::uint16_t cols, std::uint16_t rows) {
  tab.cols.store(cols);
  tab.rows.store(rows);
  tab.screen.resize(rows, cols);
}

std::optional<std::string> terminal_controller_read(const TerminalTab& tab) {
  return tab.controller.read([](const std::optional<std::string>& c) { return c; });
}

std::size_t terminal_subscriber_count(const TerminalTab& tab) {
  return tab.subscribers.read([](const auto& subs) { return subs.size(); });
}

std::size_t terminal_viewer_count(const TerminalTab& tab) {
  return tab.subscribers.read([](const auto& subs) {
    std::set<std::string_view> clients;
    for (const auto& [id, sub] : subs) clients.insert(sub.client_id);
    return clients.size();
  });
}

}  // namespace pelorix::terminal
