/*
 * Starts from the default result and leaves it only when the trimmed environment variable equals
 * one fixed word.
 */
#include "server/platform.hpp"

#include <cstdlib>
#include <string_view>

#include "base/ascii.hpp"

namespace pelorix {

HostPlatform detect_platform() {
  HostPlatform p{"other", "0.0.0.0", true};
  const char* raw = std::getenv("PELORIX_PLATFORM");
  if (!raw) return p;
  std::string_view v(raw);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  constexpr std::string_view kWord = "vantrel";
  // The whole value has to match: " Vantrel " does, "vantrel-2" does not.
  if (!ascii_iequals(v, kWord)) return p;
  return HostPlatform{"vantrel", "0.0.0.0", false};
}

}  // namespace pelorix
