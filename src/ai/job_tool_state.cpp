// Per-job tool state (job_tool_state.hpp).
#include "ai/job_tool_state.hpp"

#include <mutex>
#include <set>
#include <unordered_map>

#include "base/white_space.hpp"

namespace pelorix::ai {
namespace {

// The paths are stored in normalized form, so lookups have to normalize too.
struct JobToolState {
  std::vector<TodoItem> todos;
  std::optional<std::string> plan;
  std::set<std::string> read_paths;
};

struct States {
  std::mutex mu;
  std::unordered_map<std::string, JobToolState> jobs;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
States& states() {
  static States s;
  return s;
}

// Runs `fn` on the job's record under the lock, creating it first.
template <class F>
auto with_record(const std::string& job_id, F fn) {
  auto& s = states();
  // The mutex is not recursive, so `fn` must not call any of this file's public state functions,
  // which would lock it again.
  std::lock_guard lock(s.mu);
  return fn(s.jobs[job_id]);
}

// Runs `fn` on the job's record when there is one; otherwise gives `none`.
template <class F, class R>
R if_record(const std::string& job_id, F fn, R none) {
  auto& s = states();
  std::lock_guard lock(s.mu);
  auto it = s.jobs.find(job_id);
  // The result is returned by value, so nothing the caller receives points into the map once the
  // lock is gone.
  return it == s.jobs.end() ? none : fn(it->second);
}

}  // namespace

// For example " ./src/a.cpp " becomes "src/a.cpp", while "././a" becomes "./a", since one prefix
// is removed. Two spellings that differ in other ways count as different paths.
std::string normalize_read_path(std::string_view path) {
  std::string_view p = trim_white_space(path);
  if (p.starts_with("./")) p.remove_prefix(2);
  return std::string(p);
}

void read_set_record(const std::string& job_id, std::string_view path) {
  with_record(job_id, [&](JobToolState& r) { r.read_paths.insert(normalize_read_path(path)); });
}

// Asking about a job without a record gives false and creates none.
bool read_set_contains(const std::string& job_id, std::string_view path) {
  const std::string p = normalize_read_path(path);
  return if_record(job_id, [&](JobToolState& r) { return r.read_paths.contains(p); }, false);
}

// Returns a copy. A job without a record and one with an empty list look the same to the caller.
std::vector<TodoItem> job_tool_state_todos(const std::string& job_id) {
  return if_record(job_id, [](JobToolState& r) { return r.todos; }, std::vector<TodoItem>{});
}

void job_tool_state_set_todos(const std::string& job_id, std::vector<TodoItem> todos) {
  with_record(job_id, [&](JobToolState& r) { r.todos = std::move(todos); });
}

std::optional<std::string> job_tool_state_plan(const std::string& job_id) {
  return if_record(job_id, [](JobToolState& r) { return r.plan; }, std::optional<std::string>{});
}

void job_tool_state_set_plan(const std::string& job_id, std::string plan) {
  with_record(job_id, [&](JobToolState& r) { r.plan = std::move(plan); });
}

// Does nothing for an unknown id. It belongs after the job's last tool call, because a later
// setter would create a new record under the same id.
void job_tool_state_remove(const std::string& job_id) {
  auto& s = states();
  std::lock_guard lock(s.mu);
  s.jobs.erase(job_id);
}

}  // namespace pelorix::ai
