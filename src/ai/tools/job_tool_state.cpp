// Per-job tool state (job_tool_state.hpp).
#include "ai/tools/job_tool_state.hpp"

#include "base/white_space.hpp"

namespace pelorix::ai {

// Remembers, under one mutex, what a job's tool calls leave behind. Recording and asking about a
// path both pass through this normalisation, so " ./a.txt " and "a.txt" are the same entry, while
// "././a" still becomes "./a". Getters return copies, so no caller holds a reference into state
// that another call may replace.
std::string normalize_read_path(std::string_view path) {
  std::string_view p = trim_white_space(path);
  if (p.starts_with("./")) p.remove_prefix(2);
  return std::string(p);
}

void JobToolState::record_read(std::string_view path) {
  std::string p = normalize_read_path(path);
  std::lock_guard lock(mu_);
  read_paths_.insert(std::move(p));
}

bool JobToolState::has_read(std::string_view path) const {
  const std::string p = normalize_read_path(path);
  std::lock_guard lock(mu_);
  return read_paths_.contains(p);
}

std::vector<TodoItem> JobToolState::todos() const {
  std::lock_guard lock(mu_);
  return todos_;
}

void JobToolState::set_todos(std::vector<TodoItem> todos) {
  std::lock_guard lock(mu_);
  todos_ = std::move(todos);
}

std::optional<std::string> JobToolState::plan() const {
  std::lock_guard lock(mu_);
  return plan_;
}

void JobToolState::set_plan(std::string plan) {
  std::lock_guard lock(mu_);
  plan_ = std::move(plan);
}

}  // namespace pelorix::ai
