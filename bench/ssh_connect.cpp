// Connect and key authentication against a local sshd: our ssh_connect
// (stream, key exchange, host-key check, ed25519 key auth, disconnect) next
// to the OpenSSH client logging in with the same key and running `true`.
// Runs alternate so machine noise falls on both alike. Prints median and
// p90 of each and the ratio ours / ssh (lower is better).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ssh_bench.hpp"

using namespace pelorix;
using namespace pelorix::bench;

namespace {

Seconds connect_once(const BenchPeer& peer) {
  Seconds took{};
  run_on_io([&]() -> awaitable<void> {
    const auto start = Clock::now();
    auto transport = co_await peer.connect();
    co_await transport->disconnect();
    took = Clock::now() - start;
  });
  return took;
}

std::vector<std::string> ssh_command(const BenchPeer& peer, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"/usr/bin/ssh"};
  auto options = peer.openssh_options();
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-p", std::to_string(peer.server.port()), peer.login(), "true"});
  return argv;
}

void print(const char* name, const Spread& s) { std::printf("  %-42s median %6.1f ms   p90 %6.1f ms\n", name, s.median_ms, s.p90_ms); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  BenchPeer peer;
  // The client's default key exchange (sntrup761x25519) is one ours lacks;
  // the second reference does the same curve25519 exchange as ours.
  const auto ssh_default = ssh_command(peer, {});
  const auto ssh_same_kex = ssh_command(peer, {"-o", "KexAlgorithms=curve25519-sha256"});
  connect_once(peer);  // warm-up: first login, key files in the page cache
  run_timed(ssh_default);
  std::vector<Seconds> ours, ref, ref_kex;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(connect_once(peer));
    ref.push_back(run_timed(ssh_default));
    ref_kex.push_back(run_timed(ssh_same_kex));
  }
  auto a = spread(ours), b = spread(ref), c = spread(ref_kex);
  std::printf("  %d runs each, ed25519 key auth; ssh's time is its whole process and includes running `true`\n", runs);
  print("ssh_connect + disconnect:", a);
  print("ssh ... true:", b);
  print("ssh -o KexAlgorithms=curve25519 ... true:", c);
  std::printf("  ratio ours/ssh (median): %.2f   p90: %.2f   same kex: %.2f   (lower is better; goal <= 1.0)\n",
              a.median_ms / b.median_ms, a.p90_ms / b.p90_ms, a.median_ms / c.median_ms);
}
