// What the SSH benchmarks share: an sshd of their own (the SSH tests'
// fixture) with one authorized ed25519 key, connection parameters for it,
// timing of the OpenSSH client programs run against the same server, and
// the statistics printed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ssh/peers.hpp"
#include "transport/ssh/ssh_connect.hpp"

extern char** environ;

namespace pelorix::bench {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Every key is new to a benchmark: accept it and store nothing.
class AcceptAnyHost : public ssh::KnownHostLookup {
 public:
  awaitable<std::optional<std::string>> find(const std::string&, std::uint16_t, const std::string&) override {
    co_return std::nullopt;
  }
  awaitable<void> upsert(const std::string&, std::uint16_t, const std::string&, const std::string&) override {
    co_return;
  }
};

// The fixture's sshd, with the key both clients log in with.
struct BenchPeer {
  ssh::test::SshServer server;
  std::string key = ssh::test::key_file("ed25519");
  BenchPeer() { server.authorize(key + ".pub"); }

  ssh::SshConnectParams params() const {
    ssh::SshConnectParams p;
    p.auth = ssh::KeyFileAuth{std::nullopt, key};
    p.host = "127.0.0.1";
    p.port = server.port();
    p.username = ssh::test::kUser;
    p.auto_accept_unknown = true;
    return p;
  }

  awaitable<std::shared_ptr<ssh::SshTransport>> connect() const {
    static ssh::ShownHostKeys shown;
    auto connecting = ssh::ssh_connect(params(), "bench", std::make_shared<AcceptAnyHost>(), shown);
    co_return co_await std::move(connecting);
  }

  // The options the OpenSSH programs get: the same key only, no agent, no
  // user configuration, no prompts, the host key taken unseen.
  std::vector<std::string> openssh_options() const {
    return {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
            "-i", key};
  }
  std::string login() const { return std::string(ssh::test::kUser) + "@127.0.0.1"; }
};

// Runs argv to its end with its output dropped; its wall time. Throws when
// it exits with a failure.
inline Seconds run_timed(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Seconds took = Clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return took;
}

// Runs `body` on an io_context served by `threads` threads, as the server
// runs its commands; rethrows its failure.
inline void run_on_io(std::function<awaitable<void>()> body, int threads = 2) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

struct Spread {
  double median_ms, p90_ms;
};

// Median and nearest-rank 90th percentile.
inline Spread spread(std::vector<Seconds> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1].count() * 1000;
  };
  std::size_t n = samples.size();
  double median = n % 2 ? samples[n / 2].count() : (samples[n / 2 - 1].count() + samples[n / 2].count()) / 2;
  return {median * 1000, at(0.9)};
}

}  // namespace pelorix::bench
