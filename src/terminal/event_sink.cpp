// The events a terminal tab's pump reports through: exit and throttling.
#include "terminal/event_sink.hpp"

#include "base/hub_emitter.hpp"

namespace pelorix::terminal {

void to_json(json& j, const TerminalExitEvent& e) {
  j = json{{"tabId", e.tab_id}, {"exitCode", e.exit_code ? json(*e.exit_code) : json(nullptr)}};
}

void to_json(json& j, const TerminalThrottleEvent& e) {
  j = json{{"tabId", e.tab_id}, {"inflightBytes", e.inflight_bytes}};
}

AppTerminalSink::AppTerminalSink(AppHandle app, LinkWatch link_watch)
    : app_(std::move(app)), link_watch_(std::move(link_watch)) {}

void AppTerminalSink::on_exit(const std::string& tab_id, std::optional<std::int32_t> exit_code) {
  // A report that cannot be sent is dropped: the pump must go on.
  try {
    app_emit(app_, kTerminalExitEvent, TerminalExitEvent{tab_id, exit_code});
  } catch (...) {
  }
  if (link_watch_) link_watch_(tab_id);
}

void AppTerminalSink::on_throttled(const std::string& tab_id, std::uint64_t inflight_bytes) {
  try {
    app_emit(app_, kTerminalThrottledEvent, TerminalThrottleEvent{tab_id, inflight_bytes});
  } catch (...) {
  }
}

}  // namespace pelorix::terminal
