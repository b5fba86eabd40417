// Names of the staging store: item ids as they arrive in a URL, the file
// name an item keeps from the client's `name`, and the download header that
// carries that name back.
#pragma once

#include <string>
#include <string_view>

namespace pelorix {

// Item file names stay within what one path component may hold on Linux
// (255 bytes), which 120 CJK characters (360 bytes) would not.
inline constexpr std::size_t kBlobNameChars = 120;
inline constexpr std::size_t kBlobNameBytes = 255;

// Exactly 26 ASCII letters (either case) or digits. The id is then used as
// a directory name unchanged, so nothing else (no separator, no dot) passes.
bool is_valid_blob_id(std::string_view id);

// The part after the last "/" or "\", trimmed of Unicode white space,
// control characters (C0, DEL, C1) made "_", leading dots dropped, trimmed
// again, then cut to kBlobNameChars characters and kBlobNameBytes bytes on
// a character boundary; "blob" when nothing is left. `name` is UTF-8.
std::string sanitize_blob_name(std::string_view name);

// "attachment; filename*=UTF-8''" and the name's bytes, each byte but ASCII
// letters, digits and "-._~" written as %XX.
std::string blob_content_disposition(std::string_view name);

}  // namespace pelorix
