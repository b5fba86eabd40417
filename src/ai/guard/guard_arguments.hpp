// A program's arguments as the read-only rules see them, and the option
// reader that walks them the way getopt_long does. A word the line leaves
// to an expansion is known only by its shape: exactly one word, or any
// number of words, each beginning with some known text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/guard/guard_programs.hpp"
#include "ai/guard/guard_shell_grammar.hpp"

namespace pelorix::ai {

struct Arg {
  enum class Shape : std::uint8_t {
    Exact,   // one word: `text`
    One,     // one word beginning with `text` (a quoted variable, `~`)
    Fields,  // any number of words, each beginning with `text` (a glob)
    Files,   // names of files already on the host (a word that begins with a glob)
    Any,     // any number of words of any text (an unquoted variable)
  };
  Shape shape = Shape::Exact;
  std::string text;

  bool exact() const { return shape == Shape::Exact; }
  bool single() const { return shape == Shape::Exact || shape == Shape::One; }
  // Whether some word it gives may be read as an option (`-x`, `--x`).
  bool may_be_option() const {
    if (shape == Shape::Exact) return text.size() > 1 && text[0] == '-';
    return shape == Shape::Any || text.empty() || text[0] == '-';
  }
  // Whether some word it gives may begin with `c`.
  bool may_begin_with(char c) const {
    if (shape == Shape::Exact) return !text.empty() && text[0] == c;
    return shape == Shape::Any || text.empty() || text[0] == c;
  }
};

using Args = std::span<const Arg>;

Arg guard_arg(const ShellWord& w);
std::vector<Arg> guard_args(std::span<const ShellWord> words);

// An option's value: attached (`-n5`, `--lines=5`) or the next word.
struct OptionValue {
  std::string_view text;
  bool exact = true;
};

// What the option reader found in one program's arguments.
struct Parsed {
  const ProgramRule* rule = nullptr;  // the innermost verb's rule
  // Every option met, in order (one-letter names for short options).
  std::vector<std::string_view> seen;
  std::vector<std::pair<std::string_view, OptionValue>> values;
  std::vector<const Arg*> operands;
  // For a rule that stops at its first operand: that operand and the rest.
  Args rest;

  bool has(std::string_view option) const;
  bool has_any(const std::vector<std::string_view>& options) const;
};

// Reads `args` by `rule`: false when an option, verb or operand is not one
// the rule lets through, or an expansion may stand where an option could.
bool guard_parse_options(const ProgramRule& rule, Args args, Parsed& out);

}  // namespace pelorix::ai
