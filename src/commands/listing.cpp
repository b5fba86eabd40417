/*
 * Flattens a command table into JSON in one pass, finishing each command's parameter array before
 * moving it into that command's entry.
 */
#include "commands/listing.hpp"

namespace pelorix::commands {

json command_listing(std::span<const CommandFn> table) {
  json out = json::array();
  for (const auto& fn : table) {
    json params = json::array();
    for (const auto& p : fn.params) params.push_back({{"key", p.key}, {"kind", p.kind}, {"optional", p.optional}});
    out.push_back({{"name", fn.name}, {"params", std::move(params)}, {"result", fn.result}});
  }
  return out;
}

}  // namespace pelorix::commands
