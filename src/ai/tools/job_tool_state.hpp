// What the tools of one agent job leave for its later calls and for the
// loop: the task list, the submitted plan and the paths read so far (the
// read-before-write gate rests on them). A member of the job's context, so
// it starts empty with each job and ends with it. Every access holds the
// record's lock for one operation only: a call the job let go on a cancel
// may still be finishing.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/ai_records.hpp"

namespace pelorix::ai {

using records::TodoItem;

// Trims white space (Unicode too) and one leading "./"; nothing else.
std::string normalize_read_path(std::string_view path);

class JobToolState {
 public:
  // Paths are compared normalised.
  void record_read(std::string_view path);
  bool has_read(std::string_view path) const;

  std::vector<TodoItem> todos() const;
  void set_todos(std::vector<TodoItem> todos);
  std::optional<std::string> plan() const;
  void set_plan(std::string plan);

 private:
  mutable std::mutex mu_;
  std::vector<TodoItem> todos_;
  std::optional<std::string> plan_;
  std::set<std::string> read_paths_;
};

}  // namespace pelorix::ai
