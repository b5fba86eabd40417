// TerminalTab: one terminal of a live session, independent of any client.
// It owns the screen model, the raw replay history and the output decoder,
// the attached client channels, the controlling client and the shell that
// takes its input, plus the flags and counters the output pump and the
// control protocol use. It runs nothing itself: the pump feeds it with terminal_ingest_output,
// commands and the AI read it with the functions below. It is always held
// through shared_ptr and lives until the last holder lets go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/hub_emitter.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "terminal/guarded.hpp"
#include "terminal/replay_buffer.hpp"
#include "terminal/screen_feed.hpp"
#include "base/async_event.hpp"
#include "terminal/transcoder.hpp"

namespace pelorix {
class ShellHandle;
}

namespace pelorix::terminal {

class TabRecording;

inline constexpr std::uint64_t kReplayLimit = 32ull << 20;
// Input written into a tab and not yet taken by its shell, all writers
// together: a write that would pass it is refused at once.
inline constexpr std::uint64_t kTabInputMax = 16ull << 20;

// What a tab's shell is: a login shell (a reconnection reopens it) or a
// container's exec or log stream (left ended by a reconnection: running it
// again would repeat its command or replay its history).
enum class TabOrigin : std::uint8_t { LoginShell, ContainerExec, ContainerLogs };
inline constexpr std::uint64_t kTailHistoryBytes = 256 << 10;

// Where a tab's output goes: one attached browser channel (the hub provides
// it). send_bytes queues one binary frame and never waits for the browser;
// the output pump reads the backlog to hold the shell back instead, and
// cuts a socket that stopped reading. A channel without a socket of its
// own (an in-process consumer) has no backlog and nothing to cut.
class OutputChannel {
 public:
  virtual ~OutputChannel() = default;
  virtual void send_bytes(std::string bytes) = 0;
  virtual ChannelBacklog backlog() const { return {}; }
  virtual void cut(std::uint64_t /*serial*/) {}
};

// One attached client channel, keyed by the channel's id in `subscribers`.
struct Subscriber {
  std::string client_id;
  std::shared_ptr<OutputChannel> channel;
};

// The server's view of a tab's visible screen.
struct ScreenSnapshot {
  std::string text;
  std::vector<std::string> lines;
  std::uint16_t cursor_row = 0;
  std::uint16_t cursor_col = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool alt_screen = false;
  std::uint64_t last_output_ms_ago = 0;
};

// {text, lines, cursorRow, cursorCol, cols, rows, altScreen, lastOutputMsAgo}
json screen_snapshot_to_json(const ScreenSnapshot& s);

// What the assistant's risk guard keeps of the lines the assistant typed
// into a tab.
struct AssistantTyping {
  // A line may have started a program that reads the keys itself (a pager,
  // an editor, a monitor); it holds until the shell is seen back at its
  // prompt, the one shown when that line was typed (Unix milliseconds).
  bool may_hold_keys = false;
  std::string prompt;
  std::uint64_t typed_ms = 0;
  // A line changed the shell's working directory.
  bool changed_directory = false;
};

class TerminalTab : public std::enable_shared_from_this<TerminalTab> {
  struct Key {};

 public:
  // `encoding` is an index of the encoding table. cols and rows are kept as
  // given; only the screen model is clamped to 1..1024.
  static std::shared_ptr<TerminalTab> create(std::string tab_id, std::string session_id, std::uint16_t cols,
                                             std::uint16_t rows, std::uint8_t encoding,
                                             TabOrigin origin = TabOrigin::LoginShell);
  TerminalTab(Key, std::string tab_id, std::string session_id, std::uint16_t cols, std::uint16_t rows,
              std::uint8_t encoding, TabOrigin origin);

  const std::string tab_id;
  const std::string session_id;
  const TabOrigin origin;
  const std::string term = "xterm-256color";

  // The tab's output bytes not yet on the socket of every attached channel
  // a browser holds open, as the output pump last measured them.
  std::atomic<std::uint64_t> inflight{0};
  // Raised when the tab is closed; ends the pump's receive step.
  const std::shared_ptr<AsyncEvent> stop;

  // Each of these three is locked for one short step, never two at a time.
  // The screen lags behind the output and catches up on the blocking pool
  // when output pauses; every reader of it catches up first.
  ScreenFeed screen;
  Guarded<TerminalTranscoder> transcoder;
  Guarded<ReplayBuffer> replay;

  // Channel id -> subscriber. Where both are taken, `subscribers` comes
  // before `controller`.
  Guarded<std::map<std::string, Subscriber>, CheckedSharedMutex> subscribers;
  Guarded<std::optional<std::string>, CheckedSharedMutex> controller;
  // Bytes of the writes into the shell under way (terminal_write_input).
  std::atomic<std::uint64_t> input_pending{0};
  // Where typed bytes and size changes go: the tab's shell, held here so a
  // writer keeps it after letting go of the lock; null when the tab has no
  // shell (a line-mode tab).
  Guarded<std::shared_ptr<ShellHandle>, CheckedSharedMutex> input;
  // Where the output pump runs, once it has started: typed bytes are best
  // written from there (see ConnectionHome in base/command.hpp).
  Guarded<std::optional<asio::any_io_executor>> pump_home;

  std::atomic<std::uint64_t> last_output_ms;  // Unix milliseconds
  std::atomic<std::uint16_t> cols;
  std::atomic<std::uint16_t> rows;
  std::atomic<bool> visible{true};
  std::atomic<bool> exited{false};
  std::atomic<bool> auto_close{false};

  // Held by every path that ingests output and broadcasts it, and by an
  // attach across its replay copy and subscriber insert, so a new channel
  // gets each byte exactly once. Taken before `subscribers`.
  CheckedMutex output_mu;
  // Output of a hidden tab not yet sent to its channels (it is already in
  // the replay); guarded by output_mu.
  std::string held_output;
  std::chrono::steady_clock::time_point held_since;

  // The running recording of the shell's output, or null; taken after
  // output_mu where both are held.
  Guarded<std::shared_ptr<TabRecording>> recording;

  // What has been typed into the shell since the last key that ran the line
  // (terminal_typed_after), by every client, AI job and takeover alike, so
  // an Enter is judged with the line it runs whoever typed that line.
  Guarded<std::string> typed_line;
  Guarded<AssistantTyping> assistant_typing;
};

// Feeds one chunk of shell output: stamps the output time, keeps the raw
// bytes for replay, decodes them and queues the text for the screen (fed by
// the next reader of the screen, or on the blocking pool when output pauses
// or the queue grows long). Returns the
// cursor-position reply ESC [ row ; col R (1-based) when the decoded text
// holds the query ESC [ 6 n; one reply per chunk however many queries it
// holds, none for a query split across chunks; the position is the one
// after this chunk, as if the screen had been fed in step.
std::optional<std::string> terminal_ingest_output(TerminalTab& tab, std::string_view bytes);

// The visible screen's plain text (the snapshot's "text").
std::string terminal_screen_text_read(TerminalTab& tab);

void terminal_set_encoding(TerminalTab& tab, std::uint8_t encoding);

// A copy of the last min(max, stored) raw output bytes.
std::string terminal_replay_tail(TerminalTab& tab, std::uint64_t max);

ScreenSnapshot terminal_screen_snapshot(TerminalTab& tab);

// The last n lines of recent output followed by the visible screen: the last
// 256 KiB of raw history read as UTF-8 (escape sequences included) split at
// line feeds, then the snapshot's lines.
std::vector<std::string> terminal_tail_lines(TerminalTab& tab, std::uint64_t n);

// Roughly how many bytes of work each read above costs now, for cpu_work to
// weigh: a screen read (text, snapshot) feeds the model what it has not
// seen yet and renders the screen; a replay read copies and converts its
// bytes; tail lines do both. None grows with how much output the shell
// sends meanwhile.
std::size_t terminal_screen_read_weight(TerminalTab& tab);
std::size_t terminal_replay_read_weight(TerminalTab& tab, std::uint64_t max);
std::size_t terminal_tail_read_weight(TerminalTab& tab);

// Writes `bytes` into the tab's shell as typed input, the one way every
// typist (a client, the assistant, the takeover) reaches it, and once the
// shell took them adds them to the tab's typed_line, so the guard judges an
// Enter with all that was typed before it, whoever typed it. The caller
// keeps the tab alive until the write ends. Unsupported "该会话不支持直接写入"
// for a tab without a shell (a line-mode tab); BadParam, before anything is
// written, when the writes under way and this one would pass kTabInputMax;
// the shell's own error when it cannot take them, Timeout once it has taken
// none for the shell's input limit (and then the typed line is left as it
// was).
awaitable<void> terminal_write_input(TerminalTab& tab, std::string bytes);

// Sends one chunk to every subscriber as one binary frame, under the
// exclusive side of `subscribers` so every channel sees frames in the same
// order. Returns whether anyone was sent to.
bool terminal_broadcast(TerminalTab& tab, std::string bytes);

// Gives the tab a new shell for its input (a reconnection's) and clears
// `exited`, in one step under the input lock, so the ended shell's pump
// cannot mark the tab exited after the new shell took over.
void terminal_replace_shell(TerminalTab& tab, std::shared_ptr<ShellHandle> shell);

// For the pump of `shell` once it ended: marks the tab exited and answers
// true when the end is to be reported, false when the tab had already
// ended or now takes its input from another shell.
bool terminal_mark_shell_ended(TerminalTab& tab, const ShellHandle& shell);

// Stores the tab's new size and resizes its screen model (clamped).
void terminal_tab_resize(TerminalTab& tab, std::uint16_t cols, std::uint16_t rows);

std::optional<std::string> terminal_controller_read(const TerminalTab& tab);
// Channels attached / distinct clients among them.
std::size_t terminal_subscriber_count(const TerminalTab& tab);
std::size_t terminal_viewer_count(const TerminalTab& tab);

}  // namespace pelorix::terminal
