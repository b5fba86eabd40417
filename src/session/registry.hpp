// SessionRegistry: the process-wide table of live sessions, their terminal
// tabs, which session owns each tab, the tabs' shell handles and the port
// forwards. Each map sits behind its own short shared_mutex section that
// hands out shared_ptr copies, so no lock is ever held across a suspension
// and a session or tab stays usable by a task after it left the table.
//
// Lock order: `sessions` before every other lock. Only listings hold it
// while they take a session's own locks; every other path takes one lock
// at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/command.hpp"
#include "session/session.hpp"
#include "terminal/terminal_tab.hpp"
#include "transport/transport.hpp"

namespace pelorix {
struct ForwardEntry;  // one port forward, defined by the forwarding code
}

namespace pelorix::session {

// A map from id to shared value behind one reader/writer lock.
template <class V>
class LockedMap {
 public:
  std::optional<V> get(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& key, V value) {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }
  // The removed value (released by the caller, outside the lock).
  std::optional<V> take(const std::string& key) {
    std::unique_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V v = std::move(it->second);
    map_.erase(it);
    return v;
  }
  std::vector<V> values() const {
    std::shared_lock lock(mu_);
    std::vector<V> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(v);
    return out;
  }
  // Calls fn(key, value) for every entry under the read lock; fn must not
  // suspend or take this map's lock again.
  void for_each(const std::function<void(const std::string&, const V&)>& fn) const {
    std::shared_lock lock(mu_);
    for (const auto& [k, v] : map_) fn(k, v);
  }
  std::size_t size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, V> map_;
};

struct SessionRegistry {
  LockedMap<std::shared_ptr<Session>> sessions;
  LockedMap<std::shared_ptr<terminal::TerminalTab>> tabs;
  LockedMap<std::string> tab_owners;  // tab id -> owning session id
  LockedMap<std::shared_ptr<ForwardEntry>> forwards;
  // What ends a tab's shell: the local pseudo-terminal or the SSH channel.
  LockedMap<std::shared_ptr<ShellHandle>> tab_handles;
};

// NotFound "会话 {}".
std::shared_ptr<Session> session_get(const SessionRegistry& reg, const std::string& session_id);
// NotFound "终端标签 {}".
std::shared_ptr<terminal::TerminalTab> session_get_tab(const SessionRegistry& reg, const std::string& tab_id);
// NotFound "标签 {} 无所属会话" without an owner entry; the session's own
// NotFound when the owner is gone.
std::shared_ptr<Session> session_of_tab(const SessionRegistry& reg, const std::string& tab_id);
inline std::shared_ptr<Transport> session_transport(const Session& s) { return s.transport(); }
inline SessionStatus session_status_read(const Session& s) { return s.status(); }

// A live session (connecting, connected or reconnecting) opened for the
// asset, or null.
std::shared_ptr<Session> session_find_live_for_asset(const SessionRegistry& reg, const std::string& asset_id);

// SessionInfo of every registered session, in map order.
json session_list_json(const SessionRegistry& reg);

// Registers a new tab of `session`: the session's tab list, `tabs`,
// `tab_owners` (in that order), clears the session's idle time, stores
// connected, and keeps `handle` (may be null) in `tab_handles`.
void session_register_tab(SessionRegistry& reg, Session& session, std::shared_ptr<terminal::TerminalTab> tab,
                          std::shared_ptr<ShellHandle> handle);
// Removes the tab from every map and from its session's list, stamps the
// session's idle time. Unknown ids are ignored.
void session_unregister_tab(SessionRegistry& reg, const std::string& tab_id, std::int64_t now_ms);

// Emits "session://status" {sessionId, status, error}; delivery failures
// are not reported.
void emit_session_status(const AppHandle& app, const std::string& session_id, SessionStatus status,
                         std::optional<std::string> error);

}  // namespace pelorix::session
