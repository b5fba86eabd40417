// Who watches and who types: the client bookkeeping of a tab (its channels
// and its controller) and the "terminal://control" event that reports it.
// Where both locks are taken, `subscribers` comes before `controller`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/event_names.hpp"
#include "base/hub_emitter.hpp"
#include "base/json.hpp"
#include "terminal/terminal_tab.hpp"

namespace pelorix::terminal {

// Erase screen, erase scrollback, cursor home: what a channel gets before
// the replay so it starts from a blank terminal.
inline constexpr std::string_view kClearSequence = "\x1b[2J\x1b[3J\x1b[H";

std::string terminal_client_id_or_default(const std::optional<std::string>& client_id);

// Sends the clear sequence and the newest `replay_bytes` of the replay to
// `channel`, then subscribes it, all under the tab's output lock: output the
// pump handles meanwhile reaches the channel exactly once, after the replay.
void terminal_send_replay(TerminalTab& tab, const Channel& channel, std::uint64_t replay_bytes,
                          const std::string& client_id);

// Makes `client_id` the controller when the tab has none; true when it did.
bool terminal_claim_if_free(TerminalTab& tab, const std::string& client_id);
// Makes `client_id` the controller; returns the previous one.
std::optional<std::string> terminal_take_control(TerminalTab& tab, const std::string& client_id);
// Clears the controller when it is `client_id`; true when it did.
bool terminal_release_control(TerminalTab& tab, const std::string& client_id);

// Removes one channel; the controller is cleared when it was that channel's
// client and the client has no other channel left. Returns whether the
// channel was attached.
bool terminal_remove_channel(TerminalTab& tab, const std::string& channel_id);
// Removes every channel of `client_id`; when any was removed and the client
// controlled the tab, control is cleared. Returns how many were removed.
std::size_t terminal_remove_client(TerminalTab& tab, const std::string& client_id);
// Removes every subscriber, then clears the controller.
void terminal_clear_clients(TerminalTab& tab);

// {tabId, controller, subscribers, viewers, exited}
json terminal_control_json(const TerminalTab& tab);
// Emits "terminal://control" for the tab; delivery failures are dropped.
void emit_terminal_control(EventEmitter* emitter, const TerminalTab& tab);

// TabInfo {tabId, sessionId, cols, rows, controller, subscribers, viewers, exited}
json terminal_tab_info(const TerminalTab& tab);

}  // namespace pelorix::terminal
