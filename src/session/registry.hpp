// SessionRegistry: the process-wide table of live sessions, their terminal
// tabs (one entry per tab, see tab_table.hpp) and the port forwards. Each
// table sits behind its own short read/write lock section that hands out
// shared_ptr copies, so no lock is ever held across a suspension and a
// session or tab stays usable by a task after it left the table.
//
// Lock order: `sessions` before every other lock. Only listings hold it
// while they take a session's own locks and the tab table's; every other
// path takes one lock at a time.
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

#include "base/checked_mutex.hpp"
#include "base/command.hpp"
#include "session/session.hpp"
#include "session/tab_table.hpp"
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
  mutable CheckedSharedMutex mu_;
  std::unordered_map<std::string, V> map_;
};

struct SessionRegistry {
  LockedMap<std::shared_ptr<Session>> sessions;
  TabTable tabs;
  LockedMap<std::shared_ptr<ForwardEntry>> forwards;
};

// NotFound "会话 {}".
std::shared_ptr<Session> session_get(const SessionRegistry& reg, const std::string& session_id);
// NotFound "终端标签 {}".
std::shared_ptr<terminal::TerminalTab> session_get_tab(const SessionRegistry& reg, const std::string& tab_id);
// NotFound "标签 {} 无所属会话" for a tab that is not registered; the
// session's own NotFound when its owner is gone.
std::shared_ptr<Session> session_of_tab(const SessionRegistry& reg, const std::string& tab_id);
inline std::shared_ptr<Transport> session_transport(const Session& s) { return s.transport(); }

// A live session (connecting, connected or reconnecting) opened for the
// asset, or null.
std::shared_ptr<Session> session_find_live_for_asset(const SessionRegistry& reg, const std::string& asset_id);

// SessionInfo {id, assetId, name, kind, status, tabs, createdAt}; `tabs`
// are the ids of the session's registered tabs in registration order.
json session_info_json(const SessionRegistry& reg, const Session& s);

// The JSON text of the SessionInfo of every registered session, in map
// order. Written straight to text: thousands of sessions built as a tree
// first would leave each connection loop's heap holding the tree's peak.
std::string session_list_text(const SessionRegistry& reg);

// The one way every kind of tab (a terminal's shell, a line tab, a
// container's exec or log stream) enters the registry. `shell` (null for a
// line tab) becomes the tab's input before the tab can be found, so a close
// that finds the tab also ends its shell. The tab joins the session it names
// (`tab->session_id`), after that session's earlier tabs; with
// MarkConnected that session, when registered, is stored connected and is
// no longer idle.
void session_register_tab(SessionRegistry& reg, std::shared_ptr<terminal::TerminalTab> tab,
                          std::shared_ptr<ShellHandle> shell, TabJoin join);
// Takes the tab out of the registry; when it was its session's last tab,
// stamps the session's idle time. Unknown ids are ignored. Ends nothing:
// closing a tab is session_close_tab's (close_tab.hpp).
void session_unregister_tab(SessionRegistry& reg, const std::string& tab_id, std::int64_t now_ms);

// Emits "session://status" {sessionId, status, error}; delivery failures
// are not reported.
void emit_session_status(const AppHandle& app, const std::string& session_id, SessionStatus status,
                         std::optional<std::string> error);

}  // namespace pelorix::session
