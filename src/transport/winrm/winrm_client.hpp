// The WinRM client: runs one PowerShell script in a fresh remote shell of a
// WS-Management endpoint and answers its output bytes and exit status.
//
// Each run opens its own HTTP connection and authenticates it with NTLMv2
// (tokens under the Negotiate scheme, which is what stock hosts offer). On
// plain HTTP every body is then sealed and signed (the
// "application/HTTP-SPNEGO-session-encrypted" multipart framing), because
// hosts refuse unencrypted bodies there; over HTTPS bodies travel as they are.
//
// A run is a coroutine on the caller's executor; its requests run on the
// curl thread (base/http_transfer.hpp), so no thread waits while the host
// takes its time (up to 70 s a request). Each run has a connection cache of
// its own: the connection it authenticated never serves another request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/runtime.hpp"
#include "base/secret_buffer.hpp"

namespace pelorix::winrm {

struct WinRmClientSettings {
  std::string host;
  std::uint16_t port = 5985;
  bool tls = false;
  bool accept_invalid_certs = false;
  std::string user;
  SecretBuffer password;
  std::string domain;  // the credential's third text; may be empty
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds operation_timeout{60};  // each request gets 10 s more
  std::uint32_t max_envelope = 153600;
  std::uint32_t codepage = 65001;
  std::uint64_t max_output = 64ull << 20;
};

// A client call that did not produce a result; what() is the text shown.
struct WinRmCallError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ScriptOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int exit_code = 0;
};

class WinRmClient : public std::enable_shared_from_this<WinRmClient> {
 public:
  // Throws std::invalid_argument when the settings cannot make a client
  // (no user name, no host).
  explicit WinRmClient(WinRmClientSettings settings);
  ~WinRmClient();

  // Runs `script` to its end; the run keeps the client alive (the client is
  // always held by shared_ptr). WinRmCallError when the host cannot be
  // reached, refuses the login or the exchange fails. A run that is
  // cancelled winds down on its own: its request in flight is dropped at
  // once, and it then ends the remote command and deletes its shell as far
  // as the host still answers, so given-up commands do not pile up against
  // the host's shell quota.
  awaitable<ScriptOutput> run(std::string script);

  // The same, but waits at most `limit`: nullopt when the limit passed
  // first, the run then winding down as above.
  awaitable<std::optional<ScriptOutput>> run_within(std::string script, std::chrono::nanoseconds limit);

  const std::string& endpoint() const noexcept { return url_; }

 private:
  struct Identity;
  WinRmClientSettings settings_;
  std::string url_;
  std::unique_ptr<Identity> identity_;
};

}  // namespace pelorix::winrm
