// Client bookkeeping of a tab; see tab_clients.hpp.
#include "terminal/tab_clients.hpp"

#include <algorithm>

#include "terminal/channel_output.hpp"
#include "terminal/output_pump.hpp"

namespace pelorix::terminal {

// Only a missing id becomes "desktop"; an empty string is passed on as given.
std::string terminal_client_id_or_default(const std::optional<std::string>& client_id) {
  return client_id.value_or("desktop");
}

void terminal_send_replay(TerminalTab& tab, const Channel& channel, std::uint64_t replay_bytes,
                          const std::string& client_id) {
  auto out = std::make_shared<ChannelOutput>(channel);
  std::lock_guard lock(tab.output_mu);
  // Held output is already in the replay: the channels attached before get
  // it now, the new one through the replay.
  terminal_flush_held_locked(tab);
  // The channel is not subscribed yet, so these direct sends are its first frames: the clear, then
  // the tail if there is one.
  out->send_bytes(std::string(kClearSequence));
  std::string tail = terminal_replay_tail(tab, replay_bytes);
  if (!tail.empty()) out->send_bytes(std::move(tail));
  // Attaching a channel id again replaces its entry, so a broadcast still reaches it once.
  tab.subscribers.write([&](auto& subs) { subs.insert_or_assign(channel.id, Subscriber{client_id, out}); });
}

// Test and set share one exclusive lock, so of two clients claiming at once only one gets true. A
// client that already has control gets false too.
bool terminal_claim_if_free(TerminalTab& tab, const std::string& client_id) {
  return tab.controller.write([&](std::optional<std::string>& c) {
    if (c) return false;
    c = client_id;
    return true;
  });
}

std::optional<std::string> terminal_take_control(TerminalTab& tab, const std::string& client_id) {
  return tab.controller.write([&](std::optional<std::string>& c) { return std::exchange(c, client_id); });
}

bool terminal_release_control(TerminalTab& tab, const std::string& client_id) {
  return tab.controller.write([&](std::optional<std::string>& c) {
    // An empty controller equals no id, so releasing a free tab returns false.
    if (c != client_id) return false;
    c.reset();
    return true;
  });
}

bool terminal_remove_channel(TerminalTab& tab, const std::string& channel_id) {
  return tab.subscribers.write([&](std::map<std::string, Subscriber>& subs) {
    auto it = subs.find(channel_id);
    if (it == subs.end()) return false;
    std::string client = std::move(it->second.client_id);
    subs.erase(it);
    bool still_there =
        std::any_of(subs.begin(), subs.end(), [&](const auto& kv) { return kv.second.client_id == client; });
    // Runs with `subscribers` still held, which keeps the lock order. A client with channels a and
    // b keeps control when a goes and loses it when b goes.
    if (!still_there) terminal_release_control(tab, client);
    return true;
  });
}

std::size_t terminal_remove_client(TerminalTab& tab, const std::string& client_id) {
  return tab.subscribers.write([&](std::map<std::string, Subscriber>& subs) {
    std::size_t removed = std::erase_if(subs, [&](const auto& kv) { return kv.second.client_id == client_id; });
    // A controller with no channel attached removes nothing here and so keeps control.
    if (removed > 0) terminal_release_control(tab, client_id);
    return removed;
  });
}

void terminal_clear_clients(TerminalTab& tab) {
  // Channels are released outside the lock.
  auto gone = tab.subscribers.write([](auto& subs) { return std::exchange(subs, {}); });
  tab.controller.write([](std::optional<std::string>& c) { c.reset(); });
}

json terminal_control_json(const TerminalTab& tab) {
  // Each value below is read under its own lock, so they may stem from slightly different moments.
  // One client with two channels counts as 2 subscribers and 1 viewer.
  auto controller = terminal_controller_read(tab);
  return json{{"tabId", tab.tab_id},
              {"controller", controller ? json(*controller) : json(nullptr)},
              {"subscribers", terminal_subscriber_count(tab)},
              {"viewers", terminal_viewer_count(tab)},
              {"exited", tab.exited.load()}};
}

void emit_terminal_control(EventEmitter* emitter, const TerminalTab& tab) {
  if (!emitter) return;
  // Building the JSON is inside the try as well, so no failure here reaches the caller.
  try {
    emitter->emit_event(kTerminalControlEvent, terminal_control_json(tab));
  } catch (...) {
  }
}

json terminal_tab_info(const TerminalTab& tab) {
  json info = terminal_control_json(tab);
  info["sessionId"] = tab.session_id;
  // The size as requested, not the screen model's: 2000 columns are reported as 2000 while the
  // model holds 1024.
  info["cols"] = tab.cols.load();
  info["rows"] = tab.rows.load();
  return info;
}

}  // namespace pelorix::terminal
