/*
 * Searches the view's whole length for a NUL, throwing on a hit; an empty path passes.
 */
#include "base/path_argument.hpp"

#include "base/error.hpp"

namespace pelorix {

void check_path_argument(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw AppError(ErrorKind::BadParam, "路径含有空字符");
}

}  // namespace pelorix
