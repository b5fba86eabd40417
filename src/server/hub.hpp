// The event hub: event subscribers, live channels and the frames queued for
// channel ids that no socket holds. One per process, shared, never replaced.
//
// All three maps sit behind one lock, so an attach that drains the queued
// frames and goes live cannot be overtaken by a frame delivered meanwhile:
// every channel sees its frames in exactly the order they were sent.
// A socket's writer is woken only once that lock is let go (order comes
// from the outbox's queue, not from when its writer wakes).
// Sockets are reached only through their Outbox; the WebSocket side lives in
// hub_socket.cpp, so this core is testable without sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/checked_mutex.hpp"
#include "base/hub_emitter.hpp"
#include "server/hub_outbox.hpp"

namespace pelorix {

struct HubOptions {
  std::size_t pending_frame_cap = 512;
  // Past this many unsent bytes a socket is closed instead of letting a slow
  // or dead browser grow memory without bound. Terminal output never gets
  // there (its pump holds itself back far earlier); it bounds the others.
  std::uint64_t socket_unsent_cap = 32ull * 1024 * 1024;
  // A queue that no socket claimed, and that got no frame, for this long is
  // dropped; otherwise every id that ever queued would live forever.
  std::chrono::steady_clock::duration pending_ttl = std::chrono::minutes(10);
  // Clock for the expiry; steady_clock::now when empty (tests inject one).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class Hub final : public EventEmitter {
 public:
  using ChannelClosedHook = std::function<void(const std::string& channel_id)>;

  explicit Hub(HubOptions options = {});
  static std::shared_ptr<Hub> create(HubOptions options = {});

  // EventEmitter
  void emit_event(std::string name, json payload) override;
  void send_bytes(std::string channel_id, std::string bytes) override;
  void send_json(std::string channel_id, json value) override;
  ChannelBacklog channel_backlog(const std::string& channel_id) override;
  void cut_channel(const std::string& channel_id, std::uint64_t serial) override;
  std::optional<asio::any_io_executor> channel_home(const std::string& channel_id) override;

  // Delivers to the live socket of the id, else queues (at most
  // pending_frame_cap per id, oldest dropped first).
  void deliver(const std::string& channel_id, Frame frame);

  struct Subscription {
    std::uint64_t id;  // 0 for the first subscriber of the process, never reused
    std::shared_ptr<Outbox> outbox;
  };
  // Registers a new event socket. `wake` is the outbox's writer wake-up (see
  // Outbox). After close_all the outbox comes back already closed.
  Subscription events_subscribe(std::function<void()> wake);
  // Removes the subscriber (nothing happens when it is already gone).
  void events_unsubscribe(const Subscription& sub);

  // Makes a new socket the live holder of `channel_id` (a previous holder
  // receives nothing more) and moves the frames queued for the id into its
  // outbox first. The outbox's serial identifies this attach. `home` is the
  // executor of the socket's connection loop (channel_home answers it).
  std::shared_ptr<Outbox> channel_attach(const std::string& channel_id, std::function<void()> wake,
                                         asio::any_io_executor home = {});
  // Ends the attach `serial`. Only while that attach still holds the id is
  // the id detached and the channel-closed hook called (outside the lock):
  // a late close of a socket that was taken over (or cut) must not cut its
  // successor. Returns whether it did.
  bool channel_detach(const std::string& channel_id, std::uint64_t serial);

  void set_channel_closed_hook(ChannelClosedHook hook);

  std::size_t event_subscriber_count() const;
  std::size_t live_channel_count() const;
  std::size_t pending_channel_count() const;
  // Sockets registered and not yet ended, taken-over ones included.
  std::size_t open_socket_count() const;

  // Drops every pending queue past its time to live.
  void expire_pending();

  // Closes every open outbox (their sockets are cut) and refuses new ones,
  // so the io_context can run out of work at shutdown.
  void close_all();
  bool closing() const;

 private:
  struct Pending {
    std::deque<Frame> frames;
    std::chrono::steady_clock::time_point touched;
  };
  struct Live {
    std::shared_ptr<Outbox> outbox;
    asio::any_io_executor home;
  };

  std::chrono::steady_clock::time_point now() const;
  bool expired(const Pending& p, std::chrono::steady_clock::time_point at) const;
  void queue_locked(const std::string& channel_id, Frame frame);
  void sweep_locked(std::chrono::steady_clock::time_point at);
  std::shared_ptr<Outbox> open_locked(std::function<void()> wake);
  std::shared_ptr<Outbox> live_outbox(const std::string& channel_id) const;
  // Removes the id's live entry when attach `serial` holds it, then calls
  // the hook outside the lock; returns the outbox it removed.
  std::shared_ptr<Outbox> detach_live(const std::string& channel_id, std::uint64_t serial);

  const HubOptions options_;

  mutable CheckedMutex mu_;
  std::uint64_t next_subscriber_id_ = 0;
  std::uint64_t next_serial_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Outbox>> subscribers_;
  std::unordered_map<std::string, Live> live_;
  std::unordered_map<std::string, Pending> pending_;
  // Every outbox whose socket is still open, taken-over ones included, for
  // close_all.
  std::unordered_map<std::uint64_t, std::weak_ptr<Outbox>> open_;
  std::chrono::steady_clock::time_point last_sweep_{};
  bool closing_ = false;

  mutable std::mutex hook_mu_;
  std::shared_ptr<const ChannelClosedHook> hook_;
};

}  // namespace pelorix
