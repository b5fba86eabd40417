// Shared by the connection tests: one sshd per test process, an in-memory
// known-host table and short ways to connect and to catch the error.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <vector>
#include <tuple>

#include "peers.hpp"
#include "base/error.hpp"
#include "transport/ssh/ssh_connect.hpp"

namespace pelorix::ssh::test {

class MemoryKnownHosts : public KnownHostLookup {
 public:
  using Key = std::tuple<std::string, std::uint16_t, std::string>;
  std::map<Key, std::string> rows;
  int upserts = 0;
  bool fail_find = false;

  awaitable<std::optional<std::string>> find(const std::string& host, std::uint16_t port,
                                             const std::string& key_type) override {
    if (fail_find) throw AppError(ErrorKind::Db, "database is locked");
    auto it = rows.find(Key{host, port, key_type});
    co_return it == rows.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  awaitable<void> upsert(const std::string& host, std::uint16_t port, const std::string& key_type,
                         const std::string& fingerprint) override {
    ++upserts;
    rows[Key{host, port, key_type}] = fingerprint;
    co_return;
  }
};

class SshPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new SshServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static SshServer& server() { return *server_; }

  // Password login to the fixture's sshd, unknown keys accepted.
  static SshConnectParams params(SshAuth auth = PasswordAuth{SecretBuffer(std::string_view(kPassword))}) {
    SshConnectParams p;
    p.auth = std::move(auth);
    p.host = "127.0.0.1";
    p.port = server_->port();
    p.username = kUser;
    p.auto_accept_unknown = true;
    return p;
  }

  std::shared_ptr<SshTransport> connect(SshConnectParams p) {
    return run_async<std::shared_ptr<SshTransport>>(
        [&]() { return ssh_connect(std::move(p), "s1", known_, shown_); });
  }

  // The error connecting fails with; a failure of the test when it connects.
  AppError connect_error(SshConnectParams p) {
    try {
      auto t = connect(std::move(p));
      run_async<bool>([&]() -> awaitable<bool> {
        co_await t->disconnect();
        co_return true;
      });
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "connected";
    return AppError(ErrorKind::Internal, "connected");
  }

  // The connection's own sshd processes (its monitor and the child holding
  // the socket); the listener is not among them.
  static std::vector<pid_t> connection_processes() {
    std::vector<pid_t> out;
    std::istringstream monitors(sh_out("pgrep -P " + std::to_string(server().pid())));
    for (pid_t pid; monitors >> pid;) {
      out.push_back(pid);
      std::istringstream children(sh_out("pgrep -P " + std::to_string(pid)));
      for (pid_t child; children >> child;) out.push_back(child);
    }
    return out;
  }

  std::shared_ptr<MemoryKnownHosts> known_ = std::make_shared<MemoryKnownHosts>();
  ShownHostKeys shown_;
  static inline SshServer* server_ = nullptr;
};

}  // namespace pelorix::ssh::test
