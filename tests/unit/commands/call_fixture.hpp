// Runs one command handler to completion the way the dispatcher does, with
// a CallRecord over a default state and an emitter that drops everything.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "commands/app_state.hpp"
#include "base/command.hpp"
#include "base/error.hpp"
#include "base/hub_emitter.hpp"
#include "support/recording_emitter.hpp"
#include "base/json.hpp"

namespace pelorix::testing {


// The reply of one call: the result, or the AppError's display text.
struct Outcome {
  std::variant<json, AppError> value;
  bool ok() const { return value.index() == 0; }
  const json& data() const { return std::get<0>(value); }
  const AppError& error() const { return std::get<1>(value); }
  // "ok: <json>" or "<code>: <display>", for readable comparisons.
  std::string text() const {
    return ok() ? "ok: " + json_dump(data())
                : std::string(error().code()) + ": " + error().display();
  }
};

// `args` reaches the handler as the text a request body would carry.
inline Outcome run_call(CommandHandler handler, const json& args) {
  auto emitter = std::make_shared<test::RecordingEmitter>();  // what a call emits is not looked at
  AppState state;
  state.app.emitter = emitter;
  std::string text = json_dump(args);
  const std::size_t size = text.size();
  CallArgs call_args(std::move(text), 0, size);
  CallRecord call{state, state.app, call_args};
  boost::asio::io_context io;
  std::optional<Outcome> out;
  boost::asio::co_spawn(io, handler(call), [&](std::exception_ptr e, CommandResult result) {
    if (!e) {
      out = Outcome{std::move(result).to_value()};
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const AppError& err) {
      out = Outcome{err};
    }
  });
  io.run();
  return *out;
}

}  // namespace pelorix::testing
