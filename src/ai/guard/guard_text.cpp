/*
 * Splits text at Unicode white space and prepares command segments for rule matching. The word
 * scans step by guard_space_at, which gives a space's length in bytes, so a multi-byte space is
 * passed over whole. Trimmed text and words are views into the caller's string and live no longer
 * than it, while prepared segments are copies.
 */
#include "ai/guard/guard_text.hpp"

#include "ai/guard/guard.hpp"
#include "base/white_space.hpp"

namespace pelorix::ai {

std::size_t guard_space_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20 ? 1 : 0;
  // Multi-byte spaces: the shared trim decodes them; take only the first one.
  std::string_view rest = s.substr(i, 3);
  std::string_view after = trim_start_white_space(rest);
  if (after.size() == rest.size()) return 0;
  // The trim may have removed more than one space, so the length comes from the lead byte: U+00A0
  // and a blank trim three bytes, but 0xC2 gives 2.
  std::size_t len = c >= 0xE0 ? 3 : 2;
  return len <= rest.size() ? len : 0;
}

std::string_view guard_trim(std::string_view s) { return trim_white_space(s); }

std::string_view guard_first_word(std::string_view s) {
  s = trim_start_white_space(s);
  std::size_t i = 0;
  while (i < s.size() && guard_space_at(s, i) == 0) ++i;
  return s.substr(0, i);
}

std::vector<std::string_view> guard_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = guard_space_at(s, i)) {
      i += n;
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && guard_space_at(s, i) == 0) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Index-based so that a line of a million assignments stays linear.
std::string guard_normalize_command(std::string_view command) {
  std::string_view s = guard_trim(command);
  for (;;) {
    std::string_view word = guard_first_word(s);
    if (word.size() == s.size()) break;  // no white space left
    // `A=1 B=2 ls -l` becomes `ls -l`; a word such as `--x=1` ends the stripping.
    if (word.find('=') == std::string_view::npos || word.front() == '-' || word.front() == '/') break;
    s = trim_start_white_space(s.substr(word.size()));
  }
  return std::string(s);
}

std::string guard_prepare_segment(std::string_view segment) {
  std::string lowered = ascii_lower(guard_normalize_command(segment));
  std::string_view s = lowered;
  while (s.size() > 4 && (s.starts_with("sudo ") || s.starts_with("doas "))) {
    s = trim_start_white_space(s.substr(s.find(' ') + 1));
  }
  return std::string(s);
}

std::optional<std::string> guard_plain_spaces(std::string_view s) {
  bool odd = false;
  for (char c : s)
    if (c == '\v' || static_cast<unsigned char>(c) >= 0xC2) odd = true;
  if (!odd) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  bool changed = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = guard_space_at(s, i);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t run = i;
    bool plain = true;
    while (run < s.size() && (n = guard_space_at(s, run)) != 0) {
      if (n > 1 || s[run] == '\v') plain = false;
      run += n;
    }
    // Runs of blanks, tabs and line breaks are copied as they are; one odd space turns its whole
    // run into a single blank.
    if (plain) {
      out.append(s.substr(i, run - i));
    } else {
      out.push_back(' ');
      changed = true;
    }
    i = run;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace pelorix::ai
