// The hard floor over what a line runs (guard_expansion.hpp): recursive
// removal of the root, a system directory or the home directory; writing,
// formatting or wiping a block device; emptying every Redis database;
// dropping a database; a fork bomb. A program, or the target of one of
// these programs, that only a value unknown when the line is read decides
// reaches the floor too, with a reason of its own, and so does text the
// line makes and hands to a shell.
#pragma once

#include <optional>

#include "ai/guard/guard.hpp"
#include "ai/guard/guard_expansion.hpp"

namespace pelorix::ai {

std::optional<GuardVerdict> guard_floor(const LineRuns& line);

// The programs the floor names: reached through an expansion (braces,
// `$'…'`, a variable) rather than spelled, they are refused whatever their
// arguments.
bool guard_floor_program(std::string_view name);

}  // namespace pelorix::ai
