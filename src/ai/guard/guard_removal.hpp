// Recursive removal written so the hard-floor pattern cannot see it: split
// option clusters (`rm -r -f /`), long options (`--recursive --force`), an
// end-of-options `--` before the target, and the home directory as the
// target (`rm -rf ~`, `rm -rf $HOME`), which no system-directory pattern
// names.
#pragma once

#include <optional>
#include <string_view>

#include "ai/guard/guard.hpp"

namespace pelorix::ai {

inline constexpr std::string_view kReasonHomeWipe = "递归删除用户主目录";

// A hard-floor verdict when some `rm` in the prepared (lowercased) segment
// removes the root, a system directory or the home directory recursively.
std::optional<GuardVerdict> guard_recursive_removal(std::string_view segment);

}  // namespace pelorix::ai
