/*
 * Hands frames from producers to the outboxes of sockets. An event goes to the subscribers; a
 * channel's frame goes to its one live outbox or, when that takes nothing, into a bounded pending
 * queue that the next attach replays. `mu_` guards the maps, the counters and `closing_`, while
 * wakes, closes and the closed hook run after it is let go. Each outbox carries a serial, which
 * detach and cut must name, so a late call about an old socket leaves its successor alone.
 */
#include "server/hub.hpp"

#include <vector>

#include "base/log.hpp"

namespace pelorix {

Hub::Hub(HubOptions options) : options_(std::move(options)) {}

std::shared_ptr<Hub> Hub::create(HubOptions options) { return std::make_shared<Hub>(std::move(options)); }

std::chrono::steady_clock::time_point Hub::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// Age counts from the last frame queued, not from each frame. With a time to live of 10 s, frames
// queued at 0 s and 6 s both last until 16 s, when the age equals the limit and counts as expired.
bool Hub::expired(const Pending& p, std::chrono::steady_clock::time_point at) const {
  return at - p.touched >= options_.pending_ttl;
}

void Hub::emit_event(std::string name, json payload) {
  json event;
  event["event"] = std::move(name);
  event["payload"] = std::move(payload);
  const std::string text = json_dump(event);

  std::vector<std::shared_ptr<Outbox>> woken;
  {
    std::lock_guard lock(mu_);
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
      // Built anew from `text` on each turn, so nothing a push does to its frame reaches the next
      // subscriber.
      Frame frame{FrameKind::Text, text};
      const auto pushed = it->second->push_unwoken(frame);
      if (pushed.wake) woken.push_back(it->second);
      // A subscriber whose socket has ended can take nothing more.
      it = pushed.taken ? std::next(it) : subscribers_.erase(it);
    }
  }
  for (const auto& outbox : woken) outbox->wake();
}

void Hub::send_bytes(std::string channel_id, std::string bytes) {
  deliver(channel_id, Frame{FrameKind::Binary, std::move(bytes)});
}

void Hub::send_json(std::string channel_id, json value) {
  deliver(channel_id, Frame{FrameKind::Text, json_dump(value)});
}

// The shared pointer keeps the outbox alive without the lock, but the channel may have changed
// sockets by the time it is used; callers that act on it compare serials.
std::shared_ptr<Outbox> Hub::live_outbox(const std::string& channel_id) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(channel_id);
  return it == live_.end() ? nullptr : it->second.outbox;
}

// A channel without a live socket and one whose socket has ended both give a default-built
// backlog. The serial in the result tells cut_channel() which socket the figures belong to.
ChannelBacklog Hub::channel_backlog(const std::string& channel_id) {
  auto outbox = live_outbox(channel_id);
  if (!outbox) return {};
  const auto p = outbox->progress();
  if (!p.open) return {};
  return ChannelBacklog{outbox->serial(), p.unsent, p.written};
}

void Hub::cut_channel(const std::string& channel_id, std::uint64_t serial) {
  // The close comes first, so the frames it drops are gone from the
  // backlog by the time the hook's callers look again.
  if (auto outbox = live_outbox(channel_id); outbox && outbox->serial() == serial) outbox->close(OutboxEnd::Stalled);
  // The serial is checked again because the lock was free in between: if 7 was measured and 8 has
  // attached since, 8 stays. If 7 detached itself meanwhile, nothing is found and the hook does
  // not run twice.
  detach_live(channel_id, serial);
}

void Hub::deliver(const std::string& channel_id, Frame frame) {
  // The writer is woken after the lock is let go: a wake-up can cost a
  // system call, and a flood sent to many channels would otherwise hold the
  // lock through one per channel and chunk while producers and backlog
  // readings wait for it.
  std::shared_ptr<Outbox> woken;
  {
    // The push and the queueing share one hold of the lock. Otherwise a socket could attach and
    // replay between them, and this frame would sit in `pending_` until a later attach.
    std::lock_guard lock(mu_);
    Outbox::Pushed pushed;
    if (auto it = live_.find(channel_id); it != live_.end()) {
      pushed = it->second.outbox->push_unwoken(frame);
      if (pushed.wake) woken = it->second.outbox;
    }
    // A live socket that ended (or overflowed) before its detach takes
    // nothing; the frame waits for the next socket instead of being lost.
    if (!pushed.taken) queue_locked(channel_id, std::move(frame));
  }
  if (woken) woken->wake();
}

void Hub::queue_locked(const std::string& channel_id, Frame frame) {
  assert(mu_.held());
  const auto at = now();
  sweep_locked(at);
  // Taken after the sweep, which may erase this very entry and would leave the reference dangling.
  Pending& p = pending_[channel_id];
  // The sweep may have skipped its pass, so stale frames can still be here; they must not be given
  // new life by the new `touched`.
  if (!p.frames.empty() && expired(p, at)) p.frames.clear();
  while (p.frames.size() >= options_.pending_frame_cap && !p.frames.empty()) p.frames.pop_front();
  // The oldest frames have made room: with a cap of 3, a, b, c and a new d leave b, c, d. A cap of
  // 0 stores nothing.
  if (options_.pending_frame_cap > 0) p.frames.push_back(std::move(frame));
  p.touched = at;
}

void Hub::sweep_locked(std::chrono::steady_clock::time_point at) {
  assert(mu_.held());
  // A full pass at most ten times per time to live keeps delivery cheap.
  if (at - last_sweep_ < options_.pending_ttl / 10) return;
  last_sweep_ = at;
  std::erase_if(pending_, [&](const auto& entry) { return expired(entry.second, at); });
}

// Sweeps without the rate limit, for times when no delivery or attach comes along to do it, and
// puts off the next limited pass.
void Hub::expire_pending() {
  std::lock_guard lock(mu_);
  const auto at = now();
  last_sweep_ = at;
  std::erase_if(pending_, [&](const auto& entry) { return expired(entry.second, at); });
}

// Once closing has begun the outbox is made but not registered, and the caller must close it after
// letting go of the lock. close_all() sets `closing_` under the same lock, so an outbox is either
// in its list or refused here.
std::shared_ptr<Outbox> Hub::open_locked(std::function<void()> wake) {
  assert(mu_.held());
  auto outbox = std::make_shared<Outbox>(next_serial_++, options_.socket_unsent_cap, std::move(wake));
  if (!closing_) open_.emplace(outbox->serial(), outbox);
  return outbox;
}

Hub::Subscription Hub::events_subscribe(std::function<void()> wake) {
  Subscription sub;
  {
    std::lock_guard lock(mu_);
    sub = Subscription{next_subscriber_id_++, open_locked(std::move(wake))};
    if (!closing_) {
      subscribers_[sub.id] = sub.outbox;
      return sub;
    }
  }
  // Refused: closed (which wakes its writer) outside the lock.
  sub.outbox->close(OutboxEnd::Shutdown);
  return sub;
}

// Harmless when emit_event() has already dropped the subscriber, or when called twice.
void Hub::events_unsubscribe(const Subscription& sub) {
  std::lock_guard lock(mu_);
  auto it = subscribers_.find(sub.id);
  if (it != subscribers_.end() && it->second == sub.outbox) subscribers_.erase(it);
  if (sub.outbox) open_.erase(sub.outbox->serial());
}

std::optional<asio::any_io_executor> Hub::channel_home(const std::string& channel_id) {
  std::lock_guard lock(mu_);
  auto it = live_.find(channel_id);
  if (it == live_.end() || !it->second.home) return std::nullopt;
  return it->second.home;
}

std::shared_ptr<Outbox> Hub::channel_attach(const std::string& channel_id, std::function<void()> wake,
                                            asio::any_io_executor home) {
  std::size_t replayed = 0;
  std::shared_ptr<Outbox> outbox;
  bool refused = false;
  bool woken = false;
  {
    std::lock_guard lock(mu_);
    outbox = open_locked(std::move(wake));
    refused = closing_;
    if (!refused) {
      // Takes the channel over from an earlier socket, whose own detach will name an older serial
      // and leave this entry in place. The replay below runs under the same lock, so no new frame
      // gets ahead of the pending ones.
      live_[channel_id] = Live{outbox, std::move(home)};
      const auto at = now();
      if (auto it = pending_.find(channel_id); it != pending_.end()) {
        if (!expired(it->second, at)) {
          replayed = it->second.frames.size();
          for (auto& frame : it->second.frames) {
            const auto pushed = outbox->push_unwoken(frame);
            woken = woken || pushed.wake;
            if (!pushed.taken) break;
          }
        }
        pending_.erase(it);
      }
      sweep_locked(at);
    }
  }
  if (refused) {
    outbox->close(OutboxEnd::Shutdown);
    return outbox;
  }
  if (woken) outbox->wake();
  if (replayed > 0) log_debug("server", "补齐未认领期间缓存的帧", {{"channel", channel_id}, {"frames", replayed}});
  return outbox;
}

// True only if this socket was still the channel's live one; a replaced or already cut socket just
// leaves `open_`.
bool Hub::channel_detach(const std::string& channel_id, std::uint64_t serial) {
  {
    std::lock_guard lock(mu_);
    open_.erase(serial);
  }
  return detach_live(channel_id, serial) != nullptr;
}

// Whichever caller removes the entry runs the hook, so a detach racing with a cut reports the
// closing once.
std::shared_ptr<Outbox> Hub::detach_live(const std::string& channel_id, std::uint64_t serial) {
  std::shared_ptr<Outbox> outbox;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(channel_id);
    if (it == live_.end() || it->second.outbox->serial() != serial) return nullptr;
    outbox = std::move(it->second.outbox);
    live_.erase(it);
  }
  // The copied pointer keeps the hook alive if it is replaced during the call, and with neither
  // lock held the hook may call back into the hub.
  std::shared_ptr<const ChannelClosedHook> hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = hook_;
  }
  if (hook && *hook) (*hook)(channel_id);
  return outbox;
}

// An empty hook turns the notice off. A detach already under way may still run the previous one
// after this returns.
void Hub::set_channel_closed_hook(ChannelClosedHook hook) {
  auto held = std::make_shared<const ChannelClosedHook>(std::move(hook));
  std::lock_guard lock(hook_mu_);
  hook_ = std::move(held);
}

std::size_t Hub::event_subscriber_count() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

std::size_t Hub::live_channel_count() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

// Counts expired entries too, until a sweep or an attach removes them.
std::size_t Hub::pending_channel_count() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::size_t Hub::open_socket_count() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

void Hub::close_all() {
  std::vector<std::shared_ptr<Outbox>> open;
  {
    std::lock_guard lock(mu_);
    // Set in the same hold of the lock that collects the outboxes, so no socket can register
    // between the two.
    closing_ = true;
    for (auto& [serial, weak] : open_) {
      if (auto outbox = weak.lock()) open.push_back(std::move(outbox));
    }
  }
  for (auto& outbox : open) outbox->close(OutboxEnd::Shutdown);
}

bool Hub::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

}  // namespace pelorix
