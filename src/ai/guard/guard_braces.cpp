/*
 * Expands the braces of a shell word into the separate words they stand for, in left-to-right
 * order. expand_braces rewrites the first pair that can be expanded and calls itself on each
 * alternative, until a sequence has none left and is added to the output. brace_sequence supplies
 * the items of ranges such as `1..5`. A word limit and a budget shared by the whole recursion keep
 * a short input from growing without bound.
 */
#include "ai/guard/guard_braces.hpp"

#include <algorithm>

#include "ai/guard/shell_chars.hpp"

namespace pelorix::ai::walk {
namespace {

// `a..b` or `a..b..step`, both ends numbers or both single letters.
bool brace_sequence(std::string_view body, std::vector<std::string>& out, std::size_t limit) {
  // Returns false when the body is no sequence, and the caller then leaves the braces as literal
  // text. For `1..9..3` the span is 8 / 3 + 1 = 3, giving 1, 4 and 7.
  auto dots = body.find("..");
  if (dots == std::string_view::npos) return false;
  std::string_view from = body.substr(0, dots), rest = body.substr(dots + 2), to = rest, step_text;
  if (auto d2 = rest.find(".."); d2 != std::string_view::npos) {
    to = rest.substr(0, d2);
    step_text = rest.substr(d2 + 2);
  }
  auto number = [](std::string_view t, long long& v) {
    // At most 18 characters keeps the value, and the difference of two such values, within long
    // long.
    if (t.empty() || t.size() > 18) return false;
    std::size_t k = t[0] == '-' || t[0] == '+' ? 1 : 0;
    if (k == t.size()) return false;
    v = 0;
    for (std::size_t j = k; j < t.size(); ++j) {
      if (!shell_digit(t[j])) return false;
      v = v * 10 + (t[j] - '0');
    }
    if (t[0] == '-') v = -v;
    return true;
  };
  long long step = 1;
  if (!step_text.empty() && !number(step_text, step)) return false;
  // The direction comes from the two ends, so the sign of the step is dropped: `5..1..2` gives 5,
  // 3, 1.
  if (step < 0) step = -step;
  if (step == 0) step = 1;
  long long a = 0, b = 0;
  const bool letters = from.size() == 1 && to.size() == 1 && !shell_digit(from[0]) && !shell_digit(to[0]);
  if (letters) {
    a = static_cast<unsigned char>(from[0]);
    b = static_cast<unsigned char>(to[0]);
  } else if (!number(from, a) || !number(to, b)) {
    return false;
  }
  const long long span = (a > b ? a - b : b - a) / step + 1;
  if (span > static_cast<long long>(limit)) {
    // One item more than the limit makes the caller's size check fail, without first generating a
    // huge range.
    out.assign(limit + 1, std::string());
    return true;
  }
  for (long long v = a, n = 0; n < span; v += a <= b ? step : -step, ++n)
    out.push_back(letters ? std::string(1, static_cast<char>(v)) : std::to_string(v));
  return true;
}

}  // namespace

// False means the limit or the budget was exceeded, and `out` may then hold only part of the
// words. `braced` is only ever set to true here, so the caller must initialise it.
bool expand_braces(PartSeq seq, std::vector<PartSeq>& out, bool& braced, std::size_t& budget) {
  if (seq.size() > budget) return false;
  budget -= seq.size();
  // The pairs of braces, matched in one pass, in the order they open.
  struct Pair {
    std::size_t open = 0, close = 0;
    std::vector<std::size_t> commas;
  };
  std::vector<Pair> open_pairs, pairs;
  for (std::size_t i = 0; i < seq.size(); ++i) {
    if (seq[i].brace('{')) {
      open_pairs.push_back({i, 0, {}});
    } else if (seq[i].brace(',') && !open_pairs.empty()) {
      // A comma belongs to the innermost open pair. An opening brace that is never closed does not
      // reach `pairs` and stays literal.
      open_pairs.back().commas.push_back(i);
    } else if (seq[i].brace('}') && !open_pairs.empty()) {
      open_pairs.back().close = i;
      pairs.push_back(std::move(open_pairs.back()));
      open_pairs.pop_back();
    }
  }
  // Pairs were stored as they closed, inner before outer. Sorting by opening position makes
  // `{a,{b,c}}` expand its outer pair first, and the recursion then handles `{b,c}`.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.open < b.open; });
  for (auto& pair : pairs) {
    const std::size_t i = pair.open, close = pair.close;
    std::vector<PartSeq> alternatives;
    if (!pair.commas.empty()) {
      std::size_t from = i + 1;
      // Treating the closing brace as a last comma lets the loop cut the final alternative too;
      // `{a,}` yields `a` and an empty one.
      pair.commas.push_back(close);
      for (std::size_t c : pair.commas) {
        alternatives.emplace_back(seq.begin() + static_cast<std::ptrdiff_t>(from),
                                  seq.begin() + static_cast<std::ptrdiff_t>(c));
        from = c + 1;
      }
    } else if (close == i + 2 && seq[i + 1].part && seq[i + 1].part->kind == SyntaxPart::Kind::Text &&
               !seq[i + 1].part->quoted) {
      std::vector<std::string> items;
      // A body that is no sequence does not end the search, since a later pair may still expand.
      if (!brace_sequence(seq[i + 1].part->text, items, kMaxBraceWords)) continue;
      for (auto& t : items) alternatives.push_back({PartRef{nullptr, std::move(t)}});
    } else {
      continue;
    }
    if (alternatives.size() > kMaxBraceWords) return false;
    braced = true;
    for (auto& alt : alternatives) {
      PartSeq next(seq.begin(), seq.begin() + static_cast<std::ptrdiff_t>(i));
      next.insert(next.end(), alt.begin(), alt.end());
      next.insert(next.end(), seq.begin() + static_cast<std::ptrdiff_t>(close) + 1, seq.end());
      // The rebuilt sequence keeps the text on both sides, so the recursion expands whatever pairs
      // remain, and this call can return after one pair.
      if (!expand_braces(std::move(next), out, braced, budget)) return false;
      if (out.size() > kMaxBraceWords) return false;
    }
    return true;
  }
  out.push_back(std::move(seq));
  return out.size() <= kMaxBraceWords;
}

}  // namespace pelorix::ai::walk
