// Paths that arrive in a request and are opened on the server's own file
// system. They reach the system as C strings, where a NUL byte would end
// the path early and name another file, so every such path is checked here
// before its first use instead of being cut.
#pragma once

#include <string_view>

namespace pelorix {

// BadParam "路径含有空字符" when `path` holds a NUL byte.
void check_path_argument(std::string_view path);

}  // namespace pelorix
