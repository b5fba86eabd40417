// ToolOutcome: what one tool call of the assistant gives back. A tool never
// fails its job: every problem becomes an outcome with ok false and a text
// written for the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelorix::ai {

struct ToolOutcome {
  std::string text;
  bool ok = true;
  bool truncated = false;  // the text was cut by an output cap
  std::optional<std::int32_t> exit_code;
};

inline ToolOutcome outcome_ok(std::string text) { return ToolOutcome{std::move(text), true, false, 0}; }
inline ToolOutcome outcome_err(std::string text) { return ToolOutcome{std::move(text), false, false, 1}; }

}  // namespace pelorix::ai
