// TabTable: the registry's one home of terminal tabs. A tab is one entry:
// the TerminalTab itself, which names the session it was opened on
// (`session_id`, its owner) and holds the shell its input goes to and a
// close ends (`input`), plus the order it was registered in, so a session's
// tab list is read from here rather than kept beside it. Entries come and
// go only through session_register_tab and session_unregister_tab; every
// read hands out shared references and releases the lock before it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/checked_mutex.hpp"
#include "terminal/terminal_tab.hpp"

namespace pelorix::session {

struct SessionRegistry;

// What registering a tab does to its session besides listing the tab. A
// terminal whose login shell was just opened shows the link works: the
// session is stored connected and stops being idle. A line tab (no shell)
// and a container's stream leave the status and the idle time as they were.
enum class TabJoin : std::uint8_t { MarkConnected, KeepStatus };

// The only writers of the table; their contracts are in registry.hpp.
void session_register_tab(SessionRegistry& reg, std::shared_ptr<terminal::TerminalTab> tab,
                          std::shared_ptr<ShellHandle> shell, TabJoin join);
void session_unregister_tab(SessionRegistry& reg, const std::string& tab_id, std::int64_t now_ms);

class TabTable {
 public:
  // The registered tab of this id, or nullopt.
  std::optional<std::shared_ptr<terminal::TerminalTab>> get(const std::string& tab_id) const;
  // Ids of the tabs of `session_id`, in the order they were registered.
  std::vector<std::string> ids_of(std::string_view session_id) const;
  // The tabs of `session_id`, in the order they were registered.
  std::vector<std::shared_ptr<terminal::TerminalTab>> of_session(std::string_view session_id) const;
  // Every session's tab ids in registration order, from one pass over the
  // table (a listing of every session would otherwise scan it once each).
  std::unordered_map<std::string, std::vector<std::string>> ids_by_session() const;
  // Every registered tab, in no particular order.
  std::vector<std::shared_ptr<terminal::TerminalTab>> values() const;
  std::size_t size() const;

 private:
  friend void session_register_tab(SessionRegistry&, std::shared_ptr<terminal::TerminalTab>,
                                   std::shared_ptr<ShellHandle>, TabJoin);
  friend void session_unregister_tab(SessionRegistry&, const std::string&, std::int64_t);

  struct Entry {
    std::shared_ptr<terminal::TerminalTab> tab;
    std::uint64_t serial = 0;  // registration order
  };
  // Entries of `session_id` by registration order; the lock is held.
  std::vector<const Entry*> of_session_locked(std::string_view session_id) const;

  // Adds the tab after every tab registered before it (an id registered
  // again is replaced and moves to the end).
  void insert(std::shared_ptr<terminal::TerminalTab> tab);
  // The removed tab, and whether its session has no tab left, in one step.
  struct Taken {
    std::shared_ptr<terminal::TerminalTab> tab;
    bool session_has_no_tab_left = false;
  };
  std::optional<Taken> take(const std::string& tab_id);

  mutable CheckedSharedMutex mu_;
  std::unordered_map<std::string, Entry> map_;
  std::uint64_t next_serial_ = 0;
};

}  // namespace pelorix::session
