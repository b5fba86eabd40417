// Authentication by exactly one method (password, key file, key text or
// agent) on a connection whose key exchange and host-key check are done.
// Never sends a "none" or keyboard-interactive request and never falls
// back to another method.
#pragma once

#include <string>

#include <libssh/libssh.h>

#include "transport/ssh/connect_params.hpp"

namespace pelorix::ssh {

// Runs on the connection's thread (blocking). True when the server accepted
// the user, false when it rejected the password, the key or every agent
// identity. Throws AppError(Ssh): "私钥加载失败: {}", "私钥解析失败: {}",
// "SSH Agent 不可用: {}", "Agent 身份列表失败: {}", "Agent 无可用身份",
// "Agent 认证失败: {}", or the library's own text. Wipes `auth`'s secrets
// before returning, whatever the outcome.
bool authenticate(ssh_session session, const std::string& username, SshAuth& auth);

}  // namespace pelorix::ssh
