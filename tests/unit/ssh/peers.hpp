// The real peers the SSH tests talk to, each started in its own temp dir on
// a free loopback port and stopped by pid: sshd, tinyproxy, microsocks and
// ssh-agent. Keys are made by ssh-keygen and puttygen on demand.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace pelorix::ssh::test {

inline constexpr const char* kUser = "pelorixssh";
inline constexpr const char* kPassword = "Pel0rix-test-pw";

// Runs a shell command; its exit status (0 is success).
int sh(const std::string& command);
// Runs a shell command and returns what it printed on stdout.
std::string sh_out(const std::string& command);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

std::string make_temp_dir();
// Stops `proc` and removes `dir` with everything in it.
void stop_and_remove(class Process& proc, const std::string& dir);
std::uint16_t free_port();
// Waits (bounded) until something accepts TCP connections on the port.
bool wait_for_port(std::uint16_t port);

// A child process run with argv, its output in `log`; stopped by pid.
class Process {
 public:
  Process() = default;
  Process(std::vector<std::string> argv, const std::string& log, std::map<std::string, std::string> env = {});
  ~Process() { stop(); }
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
    return *this;
  }
  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
};

// sshd with its own host key, accepting kUser by password and by the keys
// in its authorized_keys.
class SshServer {
 public:
  SshServer();
  ~SshServer() { stop_and_remove(proc_, dir_); }
  std::uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }
  std::string host_key_fingerprint() const;  // as ssh-keygen prints it
  void authorize(const std::string& public_key_file);
  pid_t pid() const { return proc_.pid(); }

 private:
  std::string dir_;
  std::uint16_t port_;
  Process proc_;
};

class Tinyproxy {
 public:
  Tinyproxy();
  ~Tinyproxy() { stop_and_remove(proc_, dir_); }
  std::uint16_t port() const { return port_; }

 private:
  std::string dir_;
  std::uint16_t port_;
  Process proc_;
};

class Microsocks {
 public:
  Microsocks();
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  Process proc_;
};

class SshAgent {
 public:
  SshAgent();
  ~SshAgent() { stop_and_remove(proc_, dir_); }
  const std::string& socket() const { return socket_; }
  // Replaces the agent's identities with these private-key files, in order.
  void load(const std::vector<std::string>& key_files, bool confirm = false);

 private:
  std::string dir_;
  std::string socket_;
  Process proc_;
};

// Key files made once per process in one temp dir, by name.
// "ed25519" (OpenSSH), "rsa-pem", "rsa-pkcs8", "ecdsa-pem", "ed25519-enc",
// "rsa-pem-enc", "rsa-pkcs8-enc" (passphrase kKeyPassphrase), "other"
// (never authorized), and PuTTY forms "ppk2-rsa-enc", "ppk3-ed25519",
// "ppk3-ecdsa-enc", with "<name>.openssh" beside each PuTTY file.
inline constexpr const char* kKeyPassphrase = "k3y-pass";
std::string key_file(const std::string& name);

// Runs a coroutine to its end on a fresh io_context and returns its result
// (or rethrows its exception).
template <class T>
T run_async(std::function<awaitable<T>()> fn);

}  // namespace pelorix::ssh::test

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

namespace pelorix::ssh::test {
template <class T>
T run_async(std::function<awaitable<T>()> fn) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, fn(), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}
}  // namespace pelorix::ssh::test
