#include "fs/archive_commands.hpp"

#include <array>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "transport/shell_quote.hpp"

namespace pelorix::files {
namespace {

constexpr std::string_view kUnsupported =
    "不支持的压缩格式（支持 .tar / .tar.gz / .tgz / .tar.bz2 / .tar.xz / .zip）";

// The unzip line first makes sure the program exists, so a target without it
// says so in words instead of "command not found".
constexpr std::string_view kUnzip =
    "command -v unzip >/dev/null 2>&1 || { echo '远端没有 unzip，请先安装（如 apt install unzip）' >&2; exit 127; }; "
    "unzip -o ";

// A kind's suffix and its line: PROGRAM ARCHIVE DEST_FLAG DEST.
struct Suffix {
  std::string_view text;
  std::string_view program;
  std::string_view dest_flag;
};

// The suffixes are mutually exclusive, so their order does not matter.
constexpr std::array<Suffix, 9> kSuffixes{{
    {".tar.gz", "tar -xzf ", " -C "}, {".tgz", "tar -xzf ", " -C "},  {".tar.bz2", "tar -xjf ", " -C "},
    {".tbz2", "tar -xjf ", " -C "},   {".tbz", "tar -xjf ", " -C "},  {".tar.xz", "tar -xJf ", " -C "},
    {".txz", "tar -xJf ", " -C "},    {".tar", "tar -xf ", " -C "},   {".zip", kUnzip, " -d "},
}};

const Suffix* find_suffix(std::string_view name) {
  // Only ASCII letters fold: every suffix is ASCII, and no other character
  // lower-cases to one of its letters, so the match equals a full Unicode one.
  for (const auto& s : kSuffixes)
    if (ascii_iends_with(name, s.text)) return &s;
  return nullptr;
}

}  // namespace

std::pair<std::string, std::string> fs_parent_dir(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  if (slash == 0) return {"/", std::string(path.substr(1))};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::string fs_archive_stem(std::string_view name) {
  const Suffix* s = find_suffix(name);
  if (!s) return std::string(name);
  return std::string(name.substr(0, name.size() - s->text.size()));
}

std::string shell_operand(std::string_view path) {
  if (!path.empty() && path.front() == '-') return shell_quote("./" + std::string(path));
  return shell_quote(path);
}

std::string fs_extract_command(std::string_view name, std::string_view archive, std::string_view dest) {
  const Suffix* s = find_suffix(name);
  if (!s) throw AppError(ErrorKind::BadParam, std::string(kUnsupported));
  const std::string d = shell_operand(dest);
  std::string line = "mkdir -p ";
  line += d;
  line += " && ";
  line += s->program;
  line += shell_operand(archive);
  line += s->dest_flag;
  line += d;
  return line;
}

std::string fs_compress_command(std::string_view source, std::string_view archive) {
  auto [parent, name] = fs_parent_dir(source);
  return "tar -czf " + shell_operand(archive) + " -C " + shell_operand(parent) + " " + shell_operand(name);
}

}  // namespace pelorix::files
