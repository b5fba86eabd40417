// What this build is: the program's version and the commit it was built
// from. Both are defined in a source file generated at build time (see
// cmake/build_commit.cmake), which only the targets that report them link.
#pragma once

#include <string_view>

namespace pelorix {

// "0.2.0".
std::string_view build_version();
// The commit's short hash ("…-dirty" when the tree held changes not
// committed), or "unknown" for a build outside a checkout.
std::string_view build_commit();

}  // namespace pelorix
