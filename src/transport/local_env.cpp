// Reading the server host's environment for local shells, commands and files.
#include "transport/local_env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <vector>

#include "base/json.hpp"
#include "base/path_argument.hpp"

namespace pelorix {
namespace {

bool valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }

// An empty string counts as blank too, as it has no character outside the set.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// The locale this process hands its shells: the first of the variables
// that decide it which is set.
std::optional<std::string> inherited_locale() {
  // The order is the POSIX precedence. A blank variable is passed over: an empty LC_ALL with
  // LANG=en_US.UTF-8 gives en_US.UTF-8.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    if (const char* v = std::getenv(name); v && !blank(v)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> local_home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return utf8_lossy(h);
  // getpwuid_r puts the strings of `pw` into this buffer, so it must live until pw_dir has been
  // converted. A missing entry is reported as success with `found` null, hence both checks.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return utf8_lossy(found->pw_dir);
  return std::nullopt;
}

std::string local_choose_shell(const std::optional<std::string>& configured) {
  if (configured) return *configured;
  if (const char* s = std::getenv("SHELL"); s && valid_utf8(s)) return s;
  return "/bin/sh";
}

std::optional<std::string> local_locale_env() {
  if (inherited_locale()) return std::nullopt;
  return "C.UTF-8";
}

bool local_locale_is_utf8(const std::optional<std::string>& forced) {
  // With neither a forced nor an inherited locale the text is empty and the answer is false.
  std::string locale = forced ? *forced : inherited_locale().value_or("");
  // Lower case lets "UTF-8" and "utf8" both match; the cast keeps bytes above 7f from reaching
  // tolower as negative values.
  for (char& c : locale) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return locale.find("utf-8") != std::string::npos || locale.find("utf8") != std::string::npos;
}

std::string expand_tilde(std::string_view path, const std::optional<std::string>& home) {
  bool tilde = path == "~" || path.starts_with("~/") || path.starts_with("~\\");
  if (!tilde || !home) return std::string(path);
  // Separators after the tilde must all go: joining a path that starts with "/" would discard the
  // home directory. With home /home/u, "~//a" becomes /home/u/a.
  std::string_view rest = path.substr(1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // Joining an empty path would add a trailing separator, so "~" and "~/" return the home
  // directory as it is.
  if (rest.empty()) return *home;
  return (std::filesystem::path(*home) / std::filesystem::path(rest)).string();
}

std::string local_expand_tilde(std::string_view path) {
  check_path_argument(path);
  return expand_tilde(path, local_home_dir());
}

}  // namespace pelorix
