#include "ai/guard/guard_expansion.hpp"

#include <map>

#include "ai/guard/guard_shell_words.hpp"
#include "ai/guard/shell_chars.hpp"
#include "ai/guard/guard_text.hpp"

namespace pelorix::ai {
namespace {

constexpr std::size_t kMaxCombinations = 64;
constexpr std::size_t kMaxWordBytes = 4096;

// Programs whose operands start another program.
constexpr std::string_view kWrappers[] = {"sudo",   "doas",  "env",    "nohup", "timeout", "nice",   "command",
                                          "exec",   "xargs", "busybox", "time",  "stdbuf",  "ionice", "setsid",
                                          "builtin", "eval", "chroot", "taskset", "watch", "unbuffer", "nsenter"};
// Wrapper options that take the next word as their value.
constexpr std::string_view kValueOptions[] = {"-u", "-g", "-s", "-k", "-n", "-I", "-P", "-d", "-E", "-L",
                                              "-a", "-c", "-C", "-D", "-o", "-e", "-i"};
// Wrappers whose first operand is not the program (duration, directory, mask).
constexpr std::string_view kWrapperWithOperand[] = {"timeout", "chroot", "taskset"};
constexpr std::string_view kDeclarers[] = {"export", "declare", "local", "readonly", "typeset"};

// NAME=value with a shell name before the '='.
bool assignment(std::string_view w, std::string_view& name, std::string_view& value) {
  auto eq = w.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  if (w[0] >= '0' && w[0] <= '9') return false;
  for (std::size_t i = 0; i < eq; ++i)
    if (!shell_name_char(w[i])) return false;
  name = w.substr(0, eq);
  value = w.substr(eq + 1);
  return true;
}

std::string_view base_name(std::string_view w) {
  auto slash = w.find_last_of('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// An expansion, a backquote, or a backslash inside a word (`r\m`, `\mkfs`);
// a backslash before a separator or a blank (`-exec … \;`) hides nothing.
bool may_hide_a_name(std::string_view line) {
  for (std::size_t i = line.find_first_of("$\\`"); i != std::string_view::npos;
       i = line.find_first_of("$\\`", i + 1)) {
    if (line[i] != '\\' || (i + 1 < line.size() && shell_name_char(line[i + 1]))) return true;
  }
  return false;
}

class Resolver {
 public:
  // First pass: every assignment of the line, its value expanded with the
  // values assigned before it.
  void collect(const std::vector<std::string>& words) {
    std::size_t i = 0;
    std::string_view name, value;
    for (; i < words.size() && assignment(words[i], name, value); ++i) record(name, value);
    if (i < words.size() && guard_one_of(kDeclarers, words[i]))
      for (++i; i < words.size(); ++i)
        if (assignment(words[i], name, value)) record(name, value);
  }

  // The program word's values the line names; unknown ones are skipped.
  void programs(const std::vector<std::string>& words) {
    const std::size_t program = program_index(words);
    if (out_.too_many || program >= words.size()) return;
    for (auto& v : word_values(words[program], false)) {
      if (v.find(kExpansionMark) != std::string::npos) continue;
      bool known = false;
      for (const auto& p : out_.programs) known = known || p == v;
      if (!known) out_.programs.push_back(std::move(v));
    }
  }

  // Second pass: each command with its values put in.
  void expand(const std::vector<std::string>& words) {
    if (out_.too_many) return;
    names_device_ = false;
    for (const auto& w : words) names_device_ = names_device_ || w.find("/dev/") != std::string::npos;
    bool any = false;
    for (const auto& w : words) any = any || guard_has_expansion(w);
    std::vector<std::vector<std::string>> choices;
    choices.reserve(words.size());
    const std::size_t program = program_index(words);
    std::size_t combinations = 1;
    for (std::size_t k = 0; k < words.size(); ++k) {
      choices.push_back(any ? word_values(words[k], k == program) : std::vector<std::string>{words[k]});
      combinations *= choices.back().size();
      if (choices.back().empty() || combinations > kMaxCombinations) {
        out_.too_many = true;
        return;
      }
    }
    std::vector<std::size_t> pick(words.size(), 0);
    for (std::size_t n = 0; n < combinations; ++n) {
      std::string text;
      for (std::size_t k = 0; k < words.size(); ++k) {
        if (k > 0) text += ' ';
        text += choices[k][pick[k]];
      }
      out_.texts.push_back(ascii_lower(text));
      for (std::size_t k = 0; k < words.size() && ++pick[k] == choices[k].size(); ++k) pick[k] = 0;
    }
  }

  ResolvedCommands take() { return std::move(out_); }

 private:
  // The word where the program stands, past assignments and wrappers.
  static std::size_t program_index(const std::vector<std::string>& words) {
    std::size_t i = 0;
    std::string_view name, value;
    while (i < words.size() && assignment(words[i], name, value)) ++i;
    while (i < words.size() && guard_one_of(kWrappers, base_name(words[i]))) {
      const bool operand = guard_one_of(kWrapperWithOperand, base_name(words[i]));
      ++i;
      while (i < words.size() && (words[i].starts_with('-') || assignment(words[i], name, value)))
        i += guard_one_of(kValueOptions, words[i]) ? 2 : 1;
      if (operand && i < words.size()) ++i;
    }
    return i;
  }

  void record(std::string_view name, std::string_view value) {
    if (out_.too_many) return;
    std::vector<std::string> values = word_values(value, false);
    auto& known = values_[std::string(name)];
    if (values.empty() || known.size() + values.size() > kMaxCombinations) {
      out_.too_many = true;
      return;
    }
    known.insert(known.end(), values.begin(), values.end());
  }

  // Every value `word` can take; empty when there are too many.
  std::vector<std::string> word_values(std::string_view word, bool is_program) {
    std::vector<std::string> results{""};
    std::size_t i = 0;
    while (i < word.size()) {
      auto mark = word.find(kExpansionMark, i);
      std::string_view literal = word.substr(i, mark == std::string_view::npos ? std::string_view::npos : mark - i);
      for (auto& r : results) r.append(literal);
      if (mark == std::string_view::npos) break;
      auto close = word.find(kExpansionMark, mark + 1);
      if (close == std::string_view::npos) break;
      const std::vector<std::string>& parts = name_values(word.substr(mark + 1, close - mark - 1), is_program);
      i = close + 1;
      std::vector<std::string> next;
      for (const auto& r : results)
        for (const auto& p : parts) {
          if (next.size() >= kMaxCombinations || r.size() + p.size() > kMaxWordBytes) return {};
          next.push_back(r + p);
        }
      results = std::move(next);
    }
    for (const auto& r : results)
      if (r.size() > kMaxWordBytes) return {};
    return results;
  }

  // The values the line gives `name`; an unknown value where none.
  const std::vector<std::string>& name_values(std::string_view name, bool is_program) {
    if (!name.empty()) {
      auto it = values_.find(std::string(name));
      if (it != values_.end()) return it->second;
    }
    return is_program ? (names_device_ ? kUnknownDeviceProgram : kUnknownProgram) : kUnknown;
  }

  inline static const std::vector<std::string> kUnknown{std::string(1, kExpansionMark)};
  inline static const std::vector<std::string> kUnknownProgram{std::string(1, kExpansionMark), "rm", "dd"};
  inline static const std::vector<std::string> kUnknownDeviceProgram{std::string(1, kExpansionMark), "rm", "dd",
                                                                      "mkfs"};

  std::map<std::string, std::vector<std::string>> values_;
  // The command being expanded names a device: an unknown program there
  // may also be a filesystem maker (a bare `$X` is tried as rm and dd only).
  bool names_device_ = false;
  ResolvedCommands out_;
};

}  // namespace

ResolvedCommands guard_resolve_commands(std::string_view line) {
  Resolver r;
  std::vector<std::vector<std::string>> commands;
  guard_shell_commands_all(line, [&](const std::vector<std::string>& words) {
    r.collect(words);
    commands.push_back(words);
  });
  const bool hides = may_hide_a_name(line);
  for (const auto& words : commands) {
    r.programs(words);
    if (hides) r.expand(words);
  }
  ResolvedCommands out = r.take();
  // Without expansions every value is the word itself: nothing multiplies.
  if (!hides) out.too_many = false;
  return out;
}

}  // namespace pelorix::ai
