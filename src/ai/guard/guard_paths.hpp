// Paths as bash hands them to a program, resolved as far as the line and
// the caller decide them: `.`, `..` and repeated slashes taken out, `~`
// and relative paths put against the working directory. The hard floor
// asks of a path whether it is the root, a system directory or below one,
// the home directory, or a block device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ai/guard/guard.hpp"
#include "ai/guard/guard_expansion.hpp"

namespace pelorix::ai {

struct PathPart {
  std::string text;
  bool pattern = false;  // a glob: any entry it matches
};

struct GuardPath {
  enum class Kind : std::uint8_t {
    Unknown,   // anything at all
    Absolute,  // `parts` below the root
    Home,      // `parts` below the home directory
    Relative,  // below a working directory that is not known (may begin with "..")
  };
  Kind kind = Kind::Unknown;
  std::vector<PathPart> parts;
  // A path read from a program's input: this path or any entry below it.
  bool below = false;
};

// `field` as a path, in the working directory `cwd`.
GuardPath guard_resolve_path(const Field& field, const GuardPlace& cwd);
GuardPath guard_place_path(const GuardPlace& place);
// The working directory a resolved path names; Unknown for a pattern.
GuardPlace guard_path_place(const GuardPath& path);

// The root, a system directory (/etc, /usr, …) or anything below one, or
// a pattern that may match one.
bool guard_system_path(const GuardPath& path);
// The home directory itself, or all of its entries (`~/*`, `~/.*`).
bool guard_home_path(const GuardPath& path);
// A block device: a disk, a partition, a mapped or looped device, a RAID
// array, and the directories that name them (/dev/disk/…, /dev/mapper/…).
// A relative path counts when it would be one in /dev or in the root.
bool guard_device_path(const GuardPath& path);

}  // namespace pelorix::ai
