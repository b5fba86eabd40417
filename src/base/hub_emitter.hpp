// EventEmitter: how commands and background tasks push to browsers without
// touching a socket. Events go to every /ws/events subscriber; frames go to
// the one WebSocket open on /ws/channel/{id}. Nothing here waits for a
// browser; a producer that must not run ahead of one reads the channel's
// backlog and holds itself back. Also the typed helpers `app_emit` and
// `channel_send`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/command.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace pelorix {

// How far the socket that holds a channel id has got with its frames.
struct ChannelBacklog {
  std::uint64_t serial = 0;   // which attach holds the id; 0 when no open socket does
  std::uint64_t unsent = 0;   // bytes handed to the socket and not yet written to it
  std::uint64_t written = 0;  // bytes written to it since it attached
};

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;

  // Sends {event, payload} as one text frame to every event subscriber;
  // dropped when nobody is subscribed.
  virtual void emit_event(std::string name, json payload) = 0;
  // One binary frame holding `bytes` unchanged (std::string as a byte
  // container) for the channel `channel_id`.
  virtual void send_bytes(std::string channel_id, std::string bytes) = 0;
  // One text frame holding the compact JSON of `value` (a top-level string
  // keeps its quotes).
  virtual void send_json(std::string channel_id, json value) = 0;

  // The backlog of the open socket that holds the id; all zeros when none
  // does (or it has ended). Frames waiting for a socket to attach do not
  // count: nobody can drain them, and their queue is bounded.
  virtual ChannelBacklog channel_backlog(const std::string& channel_id) = 0;
  // Gives up on a socket that stopped reading: when attach `serial` still
  // holds the id, the socket is closed and the id detached at once, as if
  // the browser had left (the channel-closed hook runs), so its producers
  // stop sending to it. Nothing happens otherwise.
  virtual void cut_channel(const std::string& channel_id, std::uint64_t serial) = 0;
  // The executor of the connection loop whose socket holds the id now, or
  // none (no socket, or an emitter without sockets). A producer that runs
  // there hands its frames to the socket's writer without waking a thread.
  virtual std::optional<asio::any_io_executor> channel_home(const std::string& /*channel_id*/) { return std::nullopt; }
};

// A command's stream back to one browser WebSocket.
struct Channel {
  std::string id;
  std::shared_ptr<EventEmitter> emitter;
};

// Emits `payload` (a json or anything nlohmann can convert) as event `name`
// through the handle's emitter. A payload without a JSON form throws
// AppError(Internal) with the converter's message and sends nothing.
template <class T>
void app_emit(const AppHandle& app, std::string name, const T& payload) {
  json value;
  try {
    value = json(payload);
  } catch (const json::exception& e) {
    throw AppError(ErrorKind::Internal, e.what());
  }
  if (app.emitter) app.emitter->emit_event(std::move(name), std::move(value));
}

// Sends `body` as one JSON text frame on the channel; a body without a JSON
// form arrives as null. Never fails.
template <class T>
void channel_send(const Channel& channel, const T& body) {
  json value;
  try {
    value = json(body);
  } catch (const json::exception&) {
    value = nullptr;
  }
  if (channel.emitter) channel.emitter->send_json(channel.id, std::move(value));
}

}  // namespace pelorix
