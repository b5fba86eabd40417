// One caller value as one word of a POSIX shell on the target. Every command
// line this system builds from outside values (archives, containers) quotes
// each value here, so there is a single rule to audit.
#pragma once

#include <string>
#include <string_view>

namespace pelorix {

// `text` inside single quotes, each ' in it written as '\''. Inside single
// quotes the shell takes every other byte literally (spaces, $, `, ", \,
// newlines), so nothing else needs escaping.
std::string shell_quote(std::string_view text);

}  // namespace pelorix
