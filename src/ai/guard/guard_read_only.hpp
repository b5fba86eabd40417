// The read-only test of a shell command line: the last step of the command
// classifier, reached only when no rule hit. A line is read-only when every
// simple command in it (see guard_shell_words.hpp) is: it begins with one of
// the read-only prefixes, or its program's base name is a read-only program
// and its arguments make that program neither write nor run anything else.
// Nothing is redirected to a file, and no control character is typed.
#pragma once

#include <string_view>

namespace pelorix::ai {

bool guard_read_only(std::string_view command);

}  // namespace pelorix::ai
