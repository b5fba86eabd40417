// A client of the SSH agent protocol over the Unix socket SSH_AUTH_SOCK
// names: just enough to list the agent's identities. Blocking; it runs on
// the connection's thread during authentication.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelorix::ssh {

struct AgentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct AgentIdentity {
  std::string blob;  // the public key (or certificate) blob
  std::string comment;
};

class AgentClient {
 public:
  // Connects to the agent socket at `path`. Throws AgentError.
  explicit AgentClient(const std::string& path);
  ~AgentClient();
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  // The identities in the agent's own order. Throws AgentError when the
  // agent fails, refuses or does not answer within 10 s.
  std::vector<AgentIdentity> list_identities();

 private:
  std::string request(std::uint8_t type);
  int fd_ = -1;
};

}  // namespace pelorix::ssh
