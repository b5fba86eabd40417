/*
 * Builds the RPC command listing as one JSON array and prints it.
 */
#include <cstdio>
#include <string>

#include "bin/subcommands.hpp"
#include "commands/listing.hpp"
#include "commands/table.hpp"

namespace pelorix {

int command_table_run() {
  std::string text = "[\n";
  bool first = true;
  for (const auto& entry : commands::command_listing(commands::rpc_command_table())) {
    // Separator before every entry but the first: JSON allows no trailing comma.
    if (!first) text += ",\n";
    first = false;
    text += json_dump(entry);
  }
  text += "\n]\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace pelorix
