// The SSH library's account of its last failure, as our error texts carry
// it: inside a Chinese frame that says what failed, since its texts are
// English, and as printable text only, since they may quote what the
// server sent (a banner line, a disconnect message).
#pragma once

#include <string>
#include <string_view>

#include <libssh/libssh.h>

namespace pelorix::ssh {

// "{what}: {the library's text}", the library's part shown with peer_text.
std::string library_error_text(ssh_session session, std::string_view what);

}  // namespace pelorix::ssh
