// The command table as its readers see it: each command's name, its
// parameters (key, kind, optional) in decoding order and its result kind,
// as one JSON array in table order. `pelorix-server command-table` prints
// it, and the tests compare what they call against it.
#pragma once

#include <span>

#include "base/command.hpp"
#include "base/json.hpp"

namespace pelorix::commands {

json command_listing(std::span<const CommandFn> table);

}  // namespace pelorix::commands
