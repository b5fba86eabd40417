// What the server host's environment says about the children it starts:
// the user's home directory, the shell program and the locale to force.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorix {

// The server user's home directory as UTF-8 text ($HOME, else the password
// database); absent when neither knows it.
std::optional<std::string> local_home_dir();

// The shell program: `configured` when given, else $SHELL (an empty value is
// used as it is; unset or not UTF-8 counts as unset), else "/bin/sh".
std::string local_choose_shell(const std::optional<std::string>& configured);

// The locale to force on children: absent when any of LC_ALL, LC_CTYPE, LANG
// holds non-blank text (the inherited locale stands), else "C.UTF-8".
std::optional<std::string> local_locale_env();

// Whether a child started with `forced` as its LANG (none: the inherited
// locale) reads UTF-8: the locale that decides its characters (LC_ALL, else
// LC_CTYPE, else LANG) names UTF-8.
bool local_locale_is_utf8(const std::optional<std::string>& forced);

// `path` with a leading "~", "~/" or "~\" replaced by `home` (nothing is
// replaced without a home directory or for "~user").
std::string expand_tilde(std::string_view path, const std::optional<std::string>& home);

// expand_tilde with the server user's home directory; BadParam (see
// check_path_argument) for a path holding a NUL byte. Every server-host file
// helper takes its path from here.
std::string local_expand_tilde(std::string_view path);

}  // namespace pelorix
