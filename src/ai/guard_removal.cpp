#include "ai/guard_removal.hpp"

#include <string>
#include <vector>

#include "ai/guard_rules.hpp"
#include "ai/guard_text.hpp"

namespace pelorix::ai {
namespace {

// A shell would start a new command at these, so an `rm` invocation ends
// there even where the rule pass keeps one segment (`a && rm -r -f /`, or
// `bash -c 'rm -r -f /; ls'` with its separator inside quotes).
bool ends_command(char c) { return std::string_view("&;|()`\n\r").find(c) != std::string_view::npos; }

std::vector<std::vector<std::string_view>> commands_of(std::string_view segment) {
  std::vector<std::vector<std::string_view>> out(1);
  std::size_t i = 0;
  while (i < segment.size()) {
    if (ends_command(segment[i])) {
      if (!out.back().empty()) out.emplace_back();
      ++i;
    } else if (std::size_t n = guard_space_at(segment, i)) {
      i += n;
    } else {
      std::size_t start = i;
      while (i < segment.size() && !guard_space_at(segment, i) && !ends_command(segment[i])) ++i;
      out.back().push_back(segment.substr(start, i - start));
    }
  }
  return out;
}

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

// Everything after the first `rm` of a command, with options gathered from
// anywhere (GNU rm reads options after targets too); each target is matched
// as `rm -<all short letters> <target>`, the form the hard-floor pattern
// knows. One pass, so a line of a million words stays linear.
std::optional<GuardVerdict> check(std::span<const std::string_view> args) {
  std::string letters;
  std::vector<std::string_view> targets;
  bool options_done = false;
  for (auto a : args) {
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && a.starts_with("--")) {
      if (a == "--recursive" && letters.find('r') == std::string::npos) letters += 'r';
      if (a == "--force" && letters.find('f') == std::string::npos) letters += 'f';
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      for (char c : a.substr(1))  // each letter once: the rewritten form stays short
        if (letters.find(c) == std::string::npos) letters += c;
    } else {
      targets.push_back(a);
    }
  }
  if (letters.find('r') == std::string::npos) return std::nullopt;
  const GuardRule& root_rule = guard_rules().hard_floor.front();
  std::string canonical;
  for (auto t : targets) {
    if (is_home(unquoted(t))) return GuardVerdict{std::string(kReasonHomeWipe), std::nullopt, RiskLevel::HardFloor};
    canonical.assign("rm -").append(letters).append(" ").append(t);
    if (guard_search(*root_rule.pattern, canonical))
      return GuardVerdict{std::string(root_rule.reason), std::nullopt, RiskLevel::HardFloor};
  }
  return std::nullopt;
}

}  // namespace

std::optional<GuardVerdict> guard_recursive_removal(std::string_view segment) {
  if (segment.find("rm") == std::string_view::npos) return std::nullopt;
  for (const auto& words : commands_of(segment)) {
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (!is_rm(words[k])) continue;
      if (auto v = check(std::span(words).subspan(k + 1))) return v;
      break;
    }
  }
  return std::nullopt;
}

}  // namespace pelorix::ai
