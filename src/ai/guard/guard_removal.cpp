#include "ai/guard/guard_removal.hpp"

#include <string>
#include <vector>

#include "ai/guard/guard_rules.hpp"
#include "ai/guard/guard_text.hpp"
#include "ai/guard/guard_verdicts.hpp"

namespace pelorix::ai {
namespace {

// A shell would start a new command at these, so an `rm` invocation ends
// there even where the rule pass keeps one segment (`a && rm -r -f /`, or
// `bash -c 'rm -r -f /; ls'` with its separator inside quotes).
bool ends_command(char c) { return std::string_view("&;|()`\n\r").find(c) != std::string_view::npos; }

std::string unquoted(std::string_view w) {
  std::string out;
  for (char c : w)
    if (c != '"' && c != '\'' && c != '\\') out.push_back(c);
  return out;
}

bool is_rm(std::string_view w) {
  std::string name = unquoted(w);
  auto slash = name.find_last_of('/');
  return (slash == std::string::npos ? name : name.substr(slash + 1)) == "rm";
}

bool is_home(const std::string& target) {
  for (std::string_view home : {"~", "$home", "${home}"}) {
    if (target == home) return true;
    if (target.size() > home.size() && target.starts_with(home)) {
      std::string_view rest = std::string_view(target).substr(home.size());
      if (rest == "/" || rest == "/*" || rest == "/.*") return true;
    }
  }
  return false;
}

// A pattern in the first part of an absolute path may match a system
// directory (`/e?c`, `/u*`, `/[e]tc`) whatever it is meant to match.
bool pattern_at_top(const std::string& target) {
  if (!target.starts_with('/')) return false;
  std::size_t start = target.find_first_not_of('/');
  if (start == std::string::npos) return false;
  std::string_view first = std::string_view(target).substr(start, target.find('/', start) - start);
  return first.find_first_of("*?[") != std::string_view::npos;
}

// Everything after the first `rm` of a command counts, with options
// gathered from anywhere (GNU rm reads options after targets too); each
// target is matched as `rm -<all short letters> <target>`, the form the
// hard-floor pattern knows. Targets seen before the `r` arrives are kept.
class Invocation {
 public:
  void word(std::string_view w) {
    std::string bare = unquoted(w);  // `rm "-rf" /` passes -rf all the same
    if (!options_done_ && bare == "--") {
      options_done_ = true;
    } else if (!options_done_ && bare.starts_with("--")) {
      if (bare == "--recursive") letter('r');
      if (bare == "--force") letter('f');
    } else if (!options_done_ && bare.size() > 1 && bare[0] == '-') {
      for (char c : bare.substr(1)) letter(c);
    } else {
      targets_.push_back(w);
    }
  }

  std::optional<GuardVerdict> verdict() {
    if (letters_.find('r') == std::string::npos) return std::nullopt;
    const GuardRule& root_rule = guard_rules().hard_floor.front();
    std::string canonical;
    for (auto t : targets_) {
      if (is_home(unquoted(t))) return guard_hard_floor(kReasonHomeWipe);
      if (pattern_at_top(unquoted(t))) return guard_hard_floor(root_rule.reason);
      canonical.assign("rm -").append(letters_).append(" ").append(t);
      if (guard_search(*root_rule.pattern, canonical)) return guard_hard_floor(root_rule.reason);
    }
    return std::nullopt;
  }

 private:
  // Each letter once, so the rewritten form stays short.
  void letter(char c) {
    if (letters_.find(c) == std::string::npos) letters_ += c;
  }

  std::string letters_;
  std::vector<std::string_view> targets_;
  bool options_done_ = false;
};

}  // namespace

std::optional<GuardVerdict> guard_recursive_removal(std::string_view segment) {
  std::optional<Invocation> rm;  // the current command's, once its `rm` is seen
  auto end_command = [&]() -> std::optional<GuardVerdict> {
    std::optional<GuardVerdict> v = rm ? rm->verdict() : std::nullopt;
    rm.reset();
    return v;
  };
  std::size_t i = 0;
  while (i < segment.size()) {
    if (ends_command(segment[i])) {
      if (auto v = end_command()) return v;
      ++i;
    } else if (std::size_t n = guard_space_at(segment, i)) {
      i += n;
    } else {
      std::size_t start = i;
      while (i < segment.size() && !guard_space_at(segment, i) && !ends_command(segment[i])) ++i;
      std::string_view w = segment.substr(start, i - start);
      if (rm) rm->word(w);
      else if (is_rm(w)) rm.emplace();
    }
  }
  return end_command();
}

}  // namespace pelorix::ai
