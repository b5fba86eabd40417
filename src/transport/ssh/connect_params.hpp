// What a caller fills in to open an SSH connection: the target, the user,
// how to authenticate and the host-key choices. Secrets sit in wiped
// buffers and are dropped as soon as authentication is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/secret_buffer.hpp"

namespace pelorix::ssh {

struct PasswordAuth {
  SecretBuffer password;
};
struct KeyFileAuth {
  std::optional<SecretBuffer> passphrase;
  std::string path;  // a file on the server host, used exactly as given
};
struct KeyTextAuth {
  std::optional<SecretBuffer> passphrase;
  SecretBuffer text;  // the private key itself
};
struct AgentAuth {};

// Exactly one method per connection; the variant order is fixed.
using SshAuth = std::variant<PasswordAuth, KeyFileAuth, KeyTextAuth, AgentAuth>;

// Wipes every secret `auth` holds, keeping its kind (and a key file's path).
void wipe_secrets(SshAuth& auth) noexcept;

struct SshConnectParams {
  SshAuth auth;
  std::string host;  // as stored: an IP literal without brackets, or a name
  std::string username;
  std::optional<std::string> proxy;  // "socks5://h:p" or "http://h:p"; anything else connects directly
  std::chrono::seconds connect_timeout{15};
  std::uint16_t port = 22;
  bool accept_host_key = false;      // the user confirmed the key shown to them
  bool auto_accept_unknown = false;  // store keys of servers with no stored key of that type
};

// The connect time limit: `connect_timeout`, but never below 10 s.
inline std::chrono::seconds connect_time_limit(std::chrono::seconds connect_timeout) {
  return std::max(connect_timeout, std::chrono::seconds(10));
}

}  // namespace pelorix::ssh
