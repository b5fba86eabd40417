// library_error_text; see library_error.hpp.
#include "transport/ssh/library_error.hpp"

#include <fmt/format.h>

#include "base/peer_text.hpp"

namespace pelorix::ssh {

std::string library_error_text(ssh_session session, std::string_view what) {
  const char* text = session ? ssh_get_error(session) : nullptr;
  return fmt::format("{}: {}", what, peer_text(text ? text : ""));
}

}  // namespace pelorix::ssh
