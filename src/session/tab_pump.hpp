// Starting a tab's output pump on a shell, the same way for a new tab and
// for a tab whose shell a reconnection reopened: on a strand of its own (on
// the loop of a socket that views the tab, when one does), so the request
// that started it neither delays it nor has to outlive it, with the event
// sink whose exit report runs the link watch.
#pragma once

#include <memory>

#include <boost/asio/strand.hpp>

#include "session/services.hpp"
#include "terminal/terminal_tab.hpp"
#include "transport/transport.hpp"

namespace pelorix::session {

// A strand of its own on the I/O runtime for a detached task; Internal
// "I/O 运行时未就绪" before start-up set the runtime.
asio::strand<asio::any_io_executor> session_task_strand(const AppHandle& app);

// Spawns the pump of `tab` reading `shell`; returns at once.
void session_start_tab_pump(const SessionServices& services, std::shared_ptr<terminal::TerminalTab> tab,
                            std::shared_ptr<ShellHandle> shell);

}  // namespace pelorix::session
