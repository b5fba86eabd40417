/*
 * Turns the name records of a directory reply into listing rows. listing_entries filters the
 * names, hands each one it keeps to file_entry, then sorts the rows; file_entry joins the path and
 * takes kind, mode and owner from the three small helpers. No state is kept between calls.
 */
#include "transport/sftp/entry.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/peer_text.hpp"

namespace pelorix::sftp {
namespace {

constexpr std::uint32_t kTypeMask = 0xF000;
constexpr std::uint32_t kTypeDir = 0x4000;
constexpr std::uint32_t kTypeSymlink = 0xA000;

}  // namespace

std::string_view entry_kind(std::optional<std::uint32_t> permissions) {
  if (!permissions) return "file";
  // Compares the whole field, since type codes share bits: a socket's 0xC000 contains 0x4000, so a
  // single-bit test would call it a directory.
  switch (*permissions & kTypeMask) {
    case kTypeDir: return "dir";
    case kTypeSymlink: return "symlink";
    default: return "file";
  }
}

std::string mode_text(std::optional<std::uint32_t> permissions) {
  if (!permissions) return {};
  // 0100644 gives "644". A present mode of 0 gives "0", distinct from the empty text for an absent
  // one.
  return fmt::format("{:o}", *permissions & 07777);
}

std::optional<std::pair<std::string, std::string>> longname_owner_group(std::string_view longname) {
  // Only the first four fields matter; the name at the end may hold spaces.
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (fields.size() < 5 && i < longname.size()) {
    while (i < longname.size() && longname[i] == ' ') ++i;
    std::size_t start = i;
    while (i < longname.size() && longname[i] != ' ') ++i;
    if (i > start) fields.push_back(longname.substr(start, i - start));
  }
  // A mode column ("drwxr-xr-x", maybe with a trailing ACL mark) comes first.
  if (fields.size() < 5 || fields[0].size() < 10) return std::nullopt;
  return std::pair{std::string(fields[2]), std::string(fields[3])};
}

RemoteFileEntry file_entry(std::string_view dir, const NameEntry& e) {
  RemoteFileEntry out;
  out.name = e.filename;
  // Avoids a doubled slash at the root: "/" and "etc" give "/etc".
  out.path = (!dir.empty() && dir.back() == '/') ? fmt::format("{}{}", dir, e.filename)
                                                 : fmt::format("{}/{}", dir, e.filename);
  out.kind = entry_kind(e.attrs.permissions);
  out.size = e.attrs.size.value_or(0);
  out.mode = mode_text(e.attrs.permissions);
  if (auto og = longname_owner_group(e.longname)) {
    out.owner = std::move(og->first);
    out.group = std::move(og->second);
  }
  // Widened before multiplying, so 1700000000 becomes 1700000000000 in 64-bit arithmetic.
  out.mtime = e.attrs.mtime ? static_cast<std::int64_t>(*e.attrs.mtime) * 1000 : 0;
  return out;
}

std::vector<RemoteFileEntry> listing_entries(std::string_view dir, std::vector<NameEntry> names) {
  std::vector<RemoteFileEntry> out;
  out.reserve(names.size());
  std::size_t dropped = 0;
  std::string first_dropped;
  for (auto& n : names) {
    // Skipped ahead of the name check, so these two never count as dropped.
    if (n.filename == "." || n.filename == "..") continue;
    if (!is_entry_name(n.filename)) {
      if (dropped++ == 0) first_dropped = peer_text(n.filename, 80);
      continue;
    }
    out.push_back(file_entry(dir, n));
    // file_entry only reads the record, so its strings are released here, keeping peak memory
    // down.
    n = NameEntry{};
  }
  names = {};
  if (dropped > 0) {
    log_warn("transport::sftp", "目录列表中有无效的文件名，已忽略",
             {{"path", dir}, {"count", dropped}, {"first", first_dropped}});
  }
  sort_listing(out);
  return out;
}

}  // namespace pelorix::sftp
