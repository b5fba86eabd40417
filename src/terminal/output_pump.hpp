// The output pump: the one task per shell tab that moves the shell's output
// into the tab (replay, screen) and out to its channels, until the shell
// ends or the tab is closed. Its reads are pulled, so the shell produces no
// faster than the pump takes it: a full pseudo-terminal or a closed SSH
// window holds the shell while the pump is busy or paused. Sending to the
// channels never waits; instead the pump reads nothing while more than
// kPauseAbove bytes are not yet on its browsers' sockets, so a slowly
// reading browser gets every byte at its own pace, and one that stopped
// reading is cut after kStallLimit (see output_backpressure.hpp).
#pragma once

#include <memory>

#include "base/runtime.hpp"
#include "terminal/event_sink.hpp"
#include "terminal/terminal_tab.hpp"
#include "transport/transport.hpp"

namespace pelorix::terminal {

// Runs until the tab's stop signal is raised (ends quietly) or the shell
// ends: then the tab is marked exited and sink.on_exit is called once,
// unless a reconnection gave the tab another shell meanwhile (see
// terminal_mark_shell_ended).
// A cursor-position query in the output is answered into the shell.
// Never throws.
awaitable<void> terminal_output_pump(std::shared_ptr<TerminalTab> tab, std::shared_ptr<ShellHandle> shell,
                                     std::shared_ptr<TerminalEventSink> sink);

inline constexpr std::size_t kHeldOutputMax = 1 << 20;
inline constexpr auto kHeldOutputDelay = std::chrono::milliseconds(50);

// Ingests one chunk under the tab's output lock and sends it to the
// channels: at once while the tab is visible (after anything still held),
// else held for at most kHeldOutputDelay, or until more than kHeldOutputMax
// bytes are held. Returns the cursor-position reply the chunk asks for.
std::optional<std::string> terminal_deliver_output(TerminalTab& tab, std::string bytes);

// terminal_deliver_output for the bytes the tab's shell printed: they also
// go to the tab's recording. Banners and notices of the server do not.
std::optional<std::string> terminal_deliver_shell_output(TerminalTab& tab, std::string bytes);

// Sends the held output of a hidden tab, if any. The caller holds output_mu.
void terminal_flush_held_locked(TerminalTab& tab);

}  // namespace pelorix::terminal
