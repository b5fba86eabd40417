// How one SFTP directory entry becomes a RemoteFileEntry: its kind from the
// file-type bits, its mode text, and the owner and group names the server
// printed in the entry's long name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/remote_fs.hpp"
#include "transport/sftp/wire.hpp"

namespace pelorix::sftp {

// "dir" or "symlink" by the whole file-type field of `permissions`;
// everything else (regular files, devices, sockets, fifos, or no
// permissions at all) is "file".
std::string_view entry_kind(std::optional<std::uint32_t> permissions);

// The permission bits (07777) as octal digits without prefix, e.g. "755",
// "4755"; empty when absent.
std::string mode_text(std::optional<std::uint32_t> permissions);

// Owner and group from an `ls -l` style long name
// ("-rw-r--r--  1 alice staff  12 Jan  1 00:00 name"); nullopt when the
// long name does not have that shape.
std::optional<std::pair<std::string, std::string>> longname_owner_group(std::string_view longname);

// The entry `e` of the directory `dir` (already "~"-expanded).
RemoteFileEntry file_entry(std::string_view dir, const NameEntry& e);

// The listing of `dir` from the server's entries, in listing order. Names
// that cannot be entries (is_entry_name) are dropped, with one warning for
// the listing; each server entry is freed as its own is made.
std::vector<RemoteFileEntry> listing_entries(std::string_view dir, std::vector<NameEntry> names);

}  // namespace pelorix::sftp
