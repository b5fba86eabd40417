// The registry's tab table; see tab_table.hpp. A session lists a handful of
// tabs, so its list is a scan of the table sorted by registration order.
#include "session/tab_table.hpp"

#include <algorithm>
#include <cassert>
#include <mutex>

namespace pelorix::session {

std::optional<std::shared_ptr<terminal::TerminalTab>> TabTable::get(const std::string& tab_id) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(tab_id);
  if (it == map_.end()) return std::nullopt;
  return it->second.tab;
}

// The pointers refer to entries inside map_, so they stay valid only while the caller keeps mu_
// locked. ids_of and of_session copy out ids or shared_ptrs before their lock ends.
std::vector<const TabTable::Entry*> TabTable::of_session_locked(std::string_view session_id) const {
  assert(mu_.held_shared());
  std::vector<const Entry*> found;
  for (const auto& [id, entry] : map_)
    if (entry.tab->session_id == session_id) found.push_back(&entry);
  // Hash map iteration has no useful order. Serials are handed out under the exclusive lock and
  // never repeat, so no tie-break is needed.
  std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) { return a->serial < b->serial; });
  return found;
}

std::vector<std::string> TabTable::ids_of(std::string_view session_id) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const Entry* e : of_session_locked(session_id)) out.push_back(e->tab->tab_id);
  return out;
}

std::vector<std::shared_ptr<terminal::TerminalTab>> TabTable::of_session(std::string_view session_id) const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<terminal::TerminalTab>> out;
  for (const Entry* e : of_session_locked(session_id)) out.push_back(e->tab);
  return out;
}

std::unordered_map<std::string, std::vector<std::string>> TabTable::ids_by_session() const {
  std::shared_lock lock(mu_);
  std::vector<const Entry*> all;
  all.reserve(map_.size());
  for (const auto& [id, entry] : map_) all.push_back(&entry);
  std::sort(all.begin(), all.end(), [](const Entry* a, const Entry* b) { return a->serial < b->serial; });
  std::unordered_map<std::string, std::vector<std::string>> out;
  // Walking all entries in global serial order leaves every session's own list ordered without a
  // sort per session. A session with no tabs gets no key here, so a lookup must allow for its
  // absence.
  for (const Entry* e : all) out[e->tab->session_id].push_back(e->tab->tab_id);
  return out;
}

std::vector<std::shared_ptr<terminal::TerminalTab>> TabTable::values() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<terminal::TerminalTab>> out;
  out.reserve(map_.size());
  for (const auto& [id, entry] : map_) out.push_back(entry.tab);
  return out;
}

std::size_t TabTable::size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

void TabTable::insert(std::shared_ptr<terminal::TerminalTab> tab) {
  // The id is copied out first because tab is moved from in the insertion below.
  std::string id = tab->tab_id;
  std::unique_lock lock(mu_);
  // Registering a, b, then a again gives serials 0, 1, 2; a's entry now holds 2, so the list reads
  // b, a.
  map_.insert_or_assign(std::move(id), Entry{std::move(tab), next_serial_++});
}

std::optional<TabTable::Taken> TabTable::take(const std::string& tab_id) {
  std::unique_lock lock(mu_);
  // Extracting before the scan keeps the removed tab from counting as one of its session's
  // remaining tabs.
  auto node = map_.extract(tab_id);
  if (!node) return std::nullopt;
  Taken out{std::move(node.mapped().tab)};
  // Removal and scan share one exclusive lock, so when two tabs of a session are taken
  // concurrently, exactly one caller sees true: the first gets false, the second true.
  out.session_has_no_tab_left = std::none_of(map_.begin(), map_.end(), [&](const auto& kv) {
    return kv.second.tab->session_id == out.tab->session_id;
  });
  return out;
}

}  // namespace pelorix::session
