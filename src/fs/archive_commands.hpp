// The command lines of the archive commands, as pure text functions: which
// archive kind a name is, where it unpacks, and the exact tar/unzip lines
// sent to the target's shell. Every path enters a line as one quoted word
// (shell_quote), and a word that starts with "-" gets a "./" in front so the
// program cannot take a file name for an option.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace pelorix::files {

// (parent directory, final component) of a "/"-separated path, trailing
// slashes ignored: "a" -> (".", "a"), "/a" -> ("/", "a"), "" or "/" -> (".", "").
std::pair<std::string, std::string> fs_parent_dir(std::string_view path);

// `name` without its archive suffix (matched in any letter case, the rest
// keeps its case); unchanged when it has none.
std::string fs_archive_stem(std::string_view name);

// `path` as one shell word that no program reads as an option.
std::string shell_operand(std::string_view path);

// "mkdir -p DEST && <tar or unzip line>" for the kind `name` ends in.
// BadParam "不支持的压缩格式（…）" when it ends in none.
std::string fs_extract_command(std::string_view name, std::string_view archive, std::string_view dest);

// "tar -czf ARCHIVE -C PARENT NAME": the archive holds one entry named like
// the source.
std::string fs_compress_command(std::string_view source, std::string_view archive);

}  // namespace pelorix::files
