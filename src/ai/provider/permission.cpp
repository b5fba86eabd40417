/*
 * Cleans the user's danger rules before they are kept, preserving their order.
 */
#include "ai/provider/permission.hpp"

#include <set>

#include "base/ascii.hpp"
#include "base/white_space.hpp"

namespace pelorix::ai {

std::vector<std::string> normalize_danger_rules(const std::vector<std::string>& rules) {
  std::vector<std::string> kept;
  std::set<std::string> keys;
  for (const auto& rule : rules) {
    std::string trimmed(trim_white_space(rule));
    if (trimmed.empty()) continue;
    // The lowered copy serves for comparison alone: "RM" after "rm" is dropped, and "rm" stays.
    std::string key = ascii_lower(trimmed);
    if (keys.insert(std::move(key)).second) kept.push_back(std::move(trimmed));
  }
  return kept;
}

}  // namespace pelorix::ai
