// TerminalEventSink: how a terminal tab's output pump reports that its
// shell exited or that its output is being throttled, without knowing about
// events. AppTerminalSink turns both reports into events for every browser
// and, after an exit, starts the link watch that decides whether the tab's
// session has to reconnect.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/command.hpp"
#include "base/event_names.hpp"
#include "base/json.hpp"

namespace pelorix::terminal {

// Payload of "terminal://exit"; exitCode is null when the shell ended
// without one.
struct TerminalExitEvent {
  std::string tab_id;
  std::optional<std::int32_t> exit_code;
};
void to_json(json& j, const TerminalExitEvent& e);

// Payload of "terminal://throttled": the tab's in-flight bytes when its
// pump paused reading.
struct TerminalThrottleEvent {
  std::string tab_id;
  std::uint64_t inflight_bytes = 0;
};
void to_json(json& j, const TerminalThrottleEvent& e);

class TerminalEventSink {
 public:
  virtual ~TerminalEventSink() = default;
  // Once, when the tab's shell has ended.
  virtual void on_exit(const std::string& tab_id, std::optional<std::int32_t> exit_code) = 0;
  // Each time throttling begins, with the in-flight count at that moment.
  virtual void on_throttled(const std::string& tab_id, std::uint64_t inflight_bytes) = 0;
};

class AppTerminalSink final : public TerminalEventSink {
 public:
  // Starts the link watch of a tab as a detached task and returns at once.
  // The commands provide it; the terminal area cannot see sessions.
  using LinkWatch = std::function<void(const std::string& tab_id)>;

  AppTerminalSink(AppHandle app, LinkWatch link_watch);

  // Emits "terminal://exit", then starts the link watch. Never throws.
  void on_exit(const std::string& tab_id, std::optional<std::int32_t> exit_code) override;
  // Emits "terminal://throttled" and nothing else. Never throws.
  void on_throttled(const std::string& tab_id, std::uint64_t inflight_bytes) override;

 private:
  AppHandle app_;
  LinkWatch link_watch_;
};

}  // namespace pelorix::terminal
