// The command table: every command in its fixed order, each with its
// declared parameters and result kind, and the two lookup maps built from it
// at start-up (every command, or only the three that sync needs).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/command.hpp"

namespace pelorix::commands {

// A new list of every entry, in table order. Throws std::logic_error when
// a name is bound twice ("命令名重复: {}"), listed without a binding, or
// bound without a place in the order.
std::vector<CommandFn> rpc_command_table();

// All commands. Throws std::logic_error "命令名重复: {}" on a repeated name.
CommandMap rpc_map_full();
// Only sync_digest, sync_export, sync_import. Throws std::logic_error on a
// repeated name, or "同步专用命令表缺少 {}（命令被改名了？同步会永远失败）" for the
// first of the three (in that order) that the table lacks.
CommandMap rpc_map_sync_only();

// The builders over given families, order and table, which start-up never
// needs but the checks of a broken table do.
std::vector<CommandFn> order_table(std::span<const std::vector<CommandFn>> families,
                                   std::span<const std::string_view> order);
CommandMap build_full_map(std::span<const CommandFn> table);
CommandMap build_sync_only_map(std::span<const CommandFn> table);

}  // namespace pelorix::commands
