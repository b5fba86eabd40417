// EventEmitter: how commands and background tasks push to browsers without
// touching a socket. Events go to every /ws/events subscriber; frames go to
// the one WebSocket open on /ws/channel/{id}. Nothing here waits for a
// browser. Also the typed helpers `app_emit` and `channel_send`, and the
// awaitable a producer uses to wait until a channel's socket has caught up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>

#include "server/command.hpp"
#include "server/error.hpp"
#include "server/json.hpp"
#include "server/runtime.hpp"

namespace pelorix {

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

  // Bytes handed to the channel's open socket and not yet written to it;
  // 0 when no socket holds the id. Frames waiting for a socket to attach do
  // not count: nobody can drain them.
  virtual std::uint64_t channel_unsent_bytes(const std::string& channel_id) = 0;
  // Calls `done` once the channel's unsent bytes are at most `limit`, or its
  // socket is gone; at once when that already holds. `done` may run on any
  // thread, possibly under the hub's lock: it must only post work elsewhere.
  virtual void when_channel_unsent_at_most(const std::string& channel_id, std::uint64_t limit,
                                           std::function<void()> done) = 0;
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

// Resumes the caller on its own executor once the channel's socket holds at
// most `limit` unsent bytes (or the socket is gone).
inline awaitable<void> channel_wait_unsent_at_most(const Channel& channel, std::uint64_t limit) {
  if (!channel.emitter || channel.emitter->channel_unsent_bytes(channel.id) <= limit) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        using Handler = decltype(handler);
        auto ex = asio::get_associated_executor(handler);
        // std::function needs a copyable callable; the handler is move-only.
        auto held = std::make_shared<Handler>(std::move(handler));
        channel.emitter->when_channel_unsent_at_most(channel.id, limit, [held, ex] {
          asio::post(ex, [held] { (*held)(); });
        });
      },
      asio::use_awaitable);
}

}  // namespace pelorix
