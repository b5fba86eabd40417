// Brace expansion over the parts of one word, as bash does it before any
// other expansion: `{a,b}` lists and `{1..9}` sequences, nested and in
// sequence, bounded in the words made and in the work of making them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ai/guard/guard_shell_syntax.hpp"

namespace pelorix::ai::walk {

inline constexpr std::size_t kMaxBraceWords = 1024;                // of one word
inline constexpr std::size_t kMaxBraceWork = std::size_t{1} << 22;  // parts written out for one word

// A reference to one part of a word after brace expansion: the part
// itself, or text that braces made.
struct PartRef {
  const SyntaxPart* part = nullptr;
  std::string text;  // for made text

  bool brace(char c) const {
    return part && part->kind == SyntaxPart::Kind::Brace && part->text.size() == 1 && part->text[0] == c;
  }
};
using PartSeq = std::vector<PartRef>;


// The words `seq` expands to, into `out`; `braced` when any braces did.
// False past kMaxBraceWords words, or once `budget` parts are written.
bool expand_braces(PartSeq seq, std::vector<PartSeq>& out, bool& braced, std::size_t& budget);

}  // namespace pelorix::ai::walk
