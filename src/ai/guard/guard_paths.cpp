/*
 * Turns a word of a shell line into a list of path components and answers what that path touches:
 * a system directory, the home directory or a block device. A word is first anchored at the root,
 * the home directory, a place read from input or the working directory; then its components are
 * added one by one, with `.` and `..` worked out on the way. What cannot be decided ends as kind
 * Unknown, for which the three tests say false, so a caller has to look at the kind as well. Globs
 * stay in the list as patterns and count as whatever they could match.
 */
#include "ai/guard/guard_paths.hpp"

#include <fnmatch.h>

#include <string_view>

#include "ai/guard/guard_text.hpp"

namespace pelorix::ai {
namespace {

constexpr std::string_view kSystemDirectories[] = {"etc", "usr",  "var", "boot", "bin", "sbin",
                                                   "lib", "opt", "dev", "proc", "sys"};
// Names of block devices in /dev, by the prefix of their kind.
constexpr std::string_view kDevicePrefixes[] = {"sd", "vd", "xvd", "nvme", "mmcblk", "hd", "dm-", "md", "loop"};
// Directories of /dev whose entries are block devices.
constexpr std::string_view kDeviceDirectories[] = {"disk", "mapper", "block"};
// One name of each kind, for patterns.
constexpr std::string_view kDeviceSamples[] = {"sda", "vda", "xvda", "nvme0n1", "mmcblk0", "hda",
                                               "dm-0", "md0", "loop0", "disk", "mapper", "block"};

// A literal part must equal the whole name. A glob goes to fnmatch without flags, so `*` covers
// names with a leading dot too; the copy of `name` supplies the terminating null that fnmatch
// needs.
bool matches(const PathPart& part, std::string_view name) {
  if (!part.pattern) return part.text == name;
  return fnmatch(part.text.c_str(), std::string(name).c_str(), 0) == 0;
}

template <std::size_t N>
bool matches_any(const PathPart& part, const std::string_view (&names)[N]) {
  for (auto n : names)
    if (matches(part, n)) return true;
  return false;
}

// Appends one component, taking `.` and `..` as the kernel does; false
// when `..` climbs above a directory whose own path is not known.
bool append(GuardPath& path, PathPart part) {
  if (!part.pattern && (part.text.empty() || part.text == ".")) return true;
  if (!part.pattern && part.text == "..") {
    // A `..` takes away the part before it: /etc/ssh/../passwd ends as etc, passwd. A relative
    // path keeps its leading ones, so ../../x stays three parts, because what lies above an
    // unknown directory cannot be cancelled out.
    if (!path.parts.empty() && !(path.kind == GuardPath::Kind::Relative && path.parts.back().text == "..")) {
      if (path.parts.back().pattern) return false;  // `*/..`: the parent of whatever matched
      path.parts.pop_back();
      return true;
    }
    if (path.kind == GuardPath::Kind::Absolute) return true;  // `/..` is `/`
    // The parent of the home directory cannot be written as parts below it, so the caller has to
    // give the path up.
    if (path.kind == GuardPath::Kind::Home) return false;
  }
  path.parts.push_back(std::move(part));
  return true;
}

bool device_parts(const std::vector<PathPart>& parts, std::size_t from) {
  if (parts.size() <= from) return false;
  const PathPart& name = parts[from];
  // A glob cannot be tested against a prefix, so it is tried on one sample name of each kind:
  // `sd?` matches sda and counts. A literal sda1 is caught by the prefix sd below.
  if (name.pattern) return matches_any(name, kDeviceSamples);
  for (auto prefix : kDevicePrefixes)
    if (name.text.starts_with(prefix)) return true;
  return guard_one_of(kDeviceDirectories, name.text);
}

}  // namespace

GuardPath guard_place_path(const GuardPlace& place) {
  GuardPath path;
  switch (place.kind) {
    case GuardPlace::Kind::Unknown:
      return path;
    case GuardPlace::Kind::Home:
      path.kind = GuardPath::Kind::Home;
      break;
    case GuardPlace::Kind::Path:
      path.kind = GuardPath::Kind::Absolute;
      break;
  }
  std::string_view rest = place.path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    if (!append(path, {std::string(rest.substr(0, slash)), false})) return {};
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return path;
}

GuardPlace guard_path_place(const GuardPath& path) {
  if (path.kind != GuardPath::Kind::Absolute && path.kind != GuardPath::Kind::Home) return GuardPlace::unknown();
  std::string text;
  for (const auto& p : path.parts) {
    if (p.pattern) return GuardPlace::unknown();
    // An absolute path gets a slash before each part, a home path only between parts: etc, ssh
    // becomes /etc/ssh, but src, app becomes src/app.
    if (path.kind == GuardPath::Kind::Absolute || !text.empty()) text += '/';
    text += p.text;
  }
  if (path.kind == GuardPath::Kind::Home) return {GuardPlace::Kind::Home, text};
  return GuardPlace::at(text.empty() ? "/" : text);
}

GuardPath guard_resolve_path(const Field& field, const GuardPlace& cwd) {
  const auto& pieces = field.pieces;
  GuardPath path;
  std::size_t i = 0;
  if (!pieces.empty() && pieces[0].kind == FieldPiece::Kind::Input) {
    path = guard_place_path(pieces[0].place);
    path.below = true;
    i = 1;
  } else if (!pieces.empty() && pieces[0].kind == FieldPiece::Kind::Home) {
    path.kind = GuardPath::Kind::Home;
    i = 1;
  } else if (!pieces.empty() && pieces[0].kind == FieldPiece::Kind::Text && pieces[0].text.starts_with('/')) {
    path.kind = GuardPath::Kind::Absolute;
  } else if (cwd.kind == GuardPlace::Kind::Unknown) {
    path.kind = GuardPath::Kind::Relative;
  } else {
    path = guard_place_path(cwd);
  }
  // An input or working directory that is not known ends here, since text added behind it could
  // not make it known.
  if (path.kind == GuardPath::Kind::Unknown) return path;
  // Components are cut at the slashes of text; a pattern makes its whole
  // component a pattern.
  PathPart part;
  auto finish = [&] {
    bool ok = append(path, std::move(part));
    part = {};
    return ok;
  };
  for (; i < pieces.size(); ++i) {
    const FieldPiece& p = pieces[i];
    switch (p.kind) {
      case FieldPiece::Kind::Unknown:
      case FieldPiece::Kind::Input:
      case FieldPiece::Kind::Home:
        return {};
      case FieldPiece::Kind::Digits:
        // One digit stands for a number whose value is not known: /dev/md followed by digits is
        // judged as /dev/md0.
        part.text += "0";
        break;
      case FieldPiece::Kind::Pattern:
        part.text += p.text;
        part.pattern = true;
        break;
      case FieldPiece::Kind::Text:
        for (char c : p.text) {
          if (c != '/') {
            // A pattern's text is matched as written; escape what is literal.
            if (part.pattern || std::string_view("*?[\\").find(c) == std::string_view::npos) part.text += c;
            else part.text.append("\\").push_back(c);
            continue;
          }
          if (!finish()) return {};
        }
        break;
    }
  }
  // The last component has no slash behind it and is still waiting. After a trailing slash it is
  // empty and gets dropped, so /etc/ and /etc give the same path.
  if (!finish()) return {};
  // Literal text collected before a pattern joined its component keeps its
  // escapes; a component without a pattern must lose them again.
  for (auto& part_ : path.parts)
    if (!part_.pattern) {
      std::string plain;
      for (std::size_t k = 0; k < part_.text.size(); ++k) {
        if (part_.text[k] == '\\' && k + 1 < part_.text.size()) ++k;
        plain += part_.text[k];
      }
      part_.text = std::move(plain);
    }
  return path;
}

bool guard_system_path(const GuardPath& path) {
  switch (path.kind) {
    case GuardPath::Kind::Unknown:
    case GuardPath::Kind::Home:
    case GuardPath::Kind::Relative:
      return false;
    case GuardPath::Kind::Absolute:
      // No parts means the root itself. Otherwise the first part decides for everything below it:
      // /etc/ssh/x counts through etc, and `/e*` counts because the glob matches etc.
      return path.parts.empty() || matches_any(path.parts[0], kSystemDirectories);
  }
  return false;
}

bool guard_home_path(const GuardPath& path) {
  if (path.kind != GuardPath::Kind::Home) return false;
  if (path.parts.empty()) return true;
  return path.parts.size() == 1 && path.parts[0].pattern && (path.parts[0].text == "*" || path.parts[0].text == ".*");
}

bool guard_device_path(const GuardPath& path) {
  switch (path.kind) {
    case GuardPath::Kind::Unknown:
    case GuardPath::Kind::Home:
      return false;
    case GuardPath::Kind::Absolute:
      return !path.parts.empty() && matches(path.parts[0], "dev") && device_parts(path.parts, 1);
    case GuardPath::Kind::Relative:
      // The working directory is unknown here, so a path that climbs may end in /dev. Without a
      // climb, sda would be a device if the line ran in /dev, and dev/sda if it ran in the root.
      for (const auto& p : path.parts)
        if (!p.pattern && p.text == "..") return true;
      return device_parts(path.parts, 0) ||
             (!path.parts.empty() && matches(path.parts[0], "dev") && device_parts(path.parts, 1));
  }
  return false;
}

}  // namespace pelorix::ai
