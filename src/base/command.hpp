// The shape every command shares: a handler takes the per-call record and
// returns a coroutine that yields the command's result (a JSON value or
// ready JSON text, see CommandResult) or throws AppError. The table of all
// commands is assembled in src/commands/, which sees every area; the server
// core only looks names up and runs handlers.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "base/call_args.hpp"
#include "base/call_entry.hpp"
#include "base/command_result.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace pelorix {

class EventEmitter;  // events and per-call channels (base/hub_emitter.hpp)
// The application's state (server/app_state.hpp). Declared only: a call
// carries it to every area, and the areas that look inside include it.
struct AppState;
class ReplyRoom;  // base/reply_room.hpp

// The application handle: the part of the application's state that the
// areas below the commands see (records, sessions, terminals): the data
// directory and the emitter. It is a member of the application's state,
// so there is one way to the emitter: `<call or state>.app.emitter`.
struct AppHandle {
  std::filesystem::path data_dir;
  std::shared_ptr<EventEmitter> emitter;
  // The I/O runtime, set at start-up: a task that outlives its call (a
  // tab's output pump, a reaper) runs on a strand of its own taken here.
  asio::any_io_executor io;
};

// Where the connection that carried a call is best served from next. A
// keystroke is written on the loop its terminal's output is read on; when
// the typing browser's connection lives on another loop, each key hops to
// that thread and back. The command names the loop, and the HTTP server
// moves the connection there once the reply is written.
struct ConnectionHome {
  std::optional<asio::any_io_executor> preferred;
};

// What one call hands to its handler; every reference outlives the call.
// `app` is the state's own handle (state.app), passed on its own for the
// areas below the front door, which do not look inside the state.
struct CallRecord {
  AppState& state;
  AppHandle& app;
  // Absent (null) when the request had none. Owned by the call; the
  // handler releases it once its parameters are decoded, so nothing reads
  // it after that.
  CallArgs& args;
  // The carrying connection's, for a call that came over HTTP; null otherwise.
  ConnectionHome* connection = nullptr;
  CallEntry entry = CallEntry::Local;
  // Where a command whose reply is large takes its room before it builds
  // it; null for a call whose reply no HTTP connection carries.
  ReplyRoom* reply_room = nullptr;
};

using CommandHandler = awaitable<CommandResult> (*)(const CallRecord&);

// One declared parameter of a command: its two keys and its kind as the
// command list names it ("text", "u16", "usize", "channel", a record's name,
// ...), optional for K?.
struct ParamSpec {
  std::string_view key;        // camelCase; also the name that failures report
  std::string_view snake_key;  // looked up when the camelCase member is missing
  std::string_view kind;
  bool optional = false;
};

struct CommandFn {
  std::string_view name;
  CommandHandler handler;
  std::span<const ParamSpec> params;  // in decoding order
  std::string_view result;            // the result kind ("null", "text", "AssetInfo", ...)
};

using CommandMap = std::unordered_map<std::string_view, CommandHandler>;

}  // namespace pelorix
