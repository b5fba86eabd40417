// The takeover registry and its banners; see takeover_registry.hpp.
#include "ai/agent/takeover_registry.hpp"

#include <mutex>

#include "terminal/output_pump.hpp"

namespace pelorix::ai {

std::string takeover_end_banner(std::string_view reason) {
  std::string s = "\r\n\x1b[43;30m[接管结束: ";
  s += reason;
  s += "]\x1b[0m\r\n";
  return s;
}

TakeoverToken TakeoverRegistry::insert(const std::string& tab_id, TakeoverToken token) {
  std::unique_lock lock(mu_);
  auto& slot = entries_[tab_id];
  return std::exchange(slot, std::move(token));
}

std::optional<TakeoverToken> TakeoverRegistry::lookup(const std::string& tab_id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(tab_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool TakeoverRegistry::remove_if_same(const std::string& tab_id, const TakeoverToken& token) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(tab_id);
  if (it == entries_.end() || it->second != token) return false;
  entries_.erase(it);
  return true;
}

TakeoverToken TakeoverRegistry::remove(const std::string& tab_id) {
  std::unique_lock lock(mu_);
  auto node = entries_.extract(tab_id);
  return node ? std::move(node.mapped()) : nullptr;
}

void takeover_announce(const session::SessionRegistry& sessions, const std::string& tab_id, std::string_view text) {
  auto tab = sessions.tabs.get(tab_id);
  if (!tab) return;
  // A banner asks nothing of the terminal, so there is no reply to send.
  (void)terminal::terminal_deliver_output(**tab, std::string(text));
}

TakeoverToken takeover_begin(TakeoverRegistry& reg, const session::SessionRegistry& sessions,
                             const std::string& tab_id) {
  (void)session::session_get_tab(sessions, tab_id);
  auto token = std::make_shared<AsyncEvent>();
  if (auto older = reg.insert(tab_id, token)) older->raise();
  takeover_announce(sessions, tab_id, kTakeoverStartBanner);
  return token;
}

void takeover_finish(TakeoverRegistry& reg, const session::SessionRegistry& sessions, const std::string& tab_id,
                     const TakeoverToken& token, std::string_view reason) {
  // The banner goes out before the token is raised: the loop it wakes
  // finds the entry gone and writes no banner of its own.
  if (reg.remove_if_same(tab_id, token)) takeover_announce(sessions, tab_id, takeover_end_banner(reason));
  token->raise();
}

}  // namespace pelorix::ai
