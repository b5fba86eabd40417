// One tool of the assistant, declared once: what the catalogue offers the
// model, what the executor runs, what plan mode, the read-before-write gate
// and the risk guard let through, and how the call is shown. Each family
// file (tools_*.cpp, file_edit.cpp, plan_mode.cpp) declares the rows of its
// tools next to their bodies; tool_catalogue.cpp lists every row once, in the
// catalogue's order. Rows are constant-initialised, so they can be read at
// any time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ai/guard/guard.hpp"
#include "ai/guard/guard_verdicts.hpp"
#include "ai/tools/tool_env.hpp"
#include "ai/tools/tool_outcome.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace pelorix::ai {

struct FileBefore;

// What a cancelled job does to a call in flight. A tool that waits on
// something outside the server is let go, so a cancel always ends the job;
// a write is never left half done; exec_commands ends its batch itself.
enum class OnCancel : std::uint8_t { RunToEnd, Abandon };

// What the loop announces from the job's tool state once the call ran.
enum class AfterCall : std::uint8_t { Nothing, Todos, Plan };

struct ToolRow {
  // Exact and case-sensitive.
  std::string_view name;
  // The instructions the model is given (prompt_texts).
  const std::string_view& description;
  // {"type":"object","properties":{...}[,"required":[...]]}
  json (*parameters)();
  // Reads its arguments leniently and never throws on bad input; an
  // exception still becomes an error outcome.
  awaitable<ToolOutcome> (*body)(const ToolEnv& env, const json& args);
  OnCancel on_cancel;
  // Allowed while the job only plans (it changes nothing but the job's own
  // tool state).
  bool in_plan_mode;
  // Refused unless the job has read the call's `path` with read_file.
  bool read_before_write;
  // The guard's verdict. `where` is what `context` gave (else the defaults).
  GuardVerdict (*classify)(const json& args, std::span<const std::string> danger_rules, const GuardContext& where);
  // The display of the call before it runs, uncut.
  std::string (*summary)(const json& args);
  // For a tool that writes the one file at its `path`: what the file would
  // hold after the call, none when that cannot be told. Such a call's
  // change is previewed and reported.
  std::optional<std::string> (*predict_after)(const json& args, const FileBefore& before) = nullptr;
  // What the guard must know besides the arguments: where the call runs,
  // and for a tool that types into a tab what the tab holds.
  GuardContext (*context)(const ToolEnv& env, const json& args) = nullptr;
  AfterCall after = AfterCall::Nothing;
};

// Classifiers that ignore everything but the row they stand in.
inline GuardVerdict classify_safe(const json&, std::span<const std::string>, const GuardContext&) { return guard_safe(); }

}  // namespace pelorix::ai
