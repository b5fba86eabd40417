// The events the server pushes to browsers through the hub, each name
// written once: an emitter and every test that waits for one use these, so
// a renamed or new event is followed by the compiler, not by a text search.
#pragma once

namespace pelorix {

// A tab's viewers and controller changed (terminal/tab_clients.hpp).
inline constexpr const char* kTerminalControlEvent = "terminal://control";
// A tab's shell ended (terminal/event_sink.hpp).
inline constexpr const char* kTerminalExitEvent = "terminal://exit";
// A tab's output was held back for a slow browser (terminal/event_sink.hpp).
inline constexpr const char* kTerminalThrottledEvent = "terminal://throttled";
// How far a file transfer has come (fs/progress.hpp).
inline constexpr const char* kFsProgressEvent = "fs://progress";
// A session's status changed (session/registry.hpp).
inline constexpr const char* kSessionStatusEvent = "session://status";
// The saved layout has a new revision.
inline constexpr const char* kLayoutChangedEvent = "layout://changed";

}  // namespace pelorix
