// Host name lookups that end when their caller stops waiting.
//
// getaddrinfo cannot be interrupted: a DNS server that never answers holds
// the calling thread for the resolver's whole retry schedule (a minute with
// the usual settings). Asio's resolver runs it on one thread per io_context,
// where a cancellation reaches only lookups not yet begun, so one dead name
// holds every later lookup behind it. Here lookups run on threads of their
// own (at most `max_threads`), and a caller that gives up (its deadline, its
// cancellation) is released at once: the thread finishes its call later and
// the answer is dropped. So an abandoned lookup costs its caller nothing,
// and what it holds is bounded:
// - a caller asking for a name already being looked up joins that lookup,
//   so a flood of connects to one dead name takes one thread;
// - lookups past the threads wait in a queue, which a caller that gives up
//   leaves at once; the threads are never those of a connection loop or of
//   any other pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/awaitable.hpp"

namespace pelorix {

struct NameLookupResult {
  // Asio's resolver errors (host_not_found, host_not_found_try_again, ...);
  // operation_aborted for a caller that gave up, timed_out past a deadline.
  boost::system::error_code error;
  std::vector<asio::ip::tcp::endpoint> endpoints;  // in the resolver's order; empty on error
};

// Lookups on threads of their own; the process has one set (name_lookups()),
// tests make their own with a resolve function of their choosing.
class NameLookups {
 public:
  using Resolve = std::function<NameLookupResult(const std::string& host, std::uint16_t port)>;

  NameLookups(Resolve resolve, unsigned max_threads);
  // Wakes and joins the threads: a resolve still running is waited for.
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // The addresses of `host`, or the error. An address literal is answered
  // on the spot. Completes with operation_aborted as soon as the awaiting
  // coroutine is cancelled (race it against a timer for a deadline).
  awaitable<NameLookupResult> lookup(std::string host, std::uint16_t port);

  // The same for a thread that may wait (a remote-calls thread): timed_out
  // once `deadline` passes, operation_aborted once `give_up` (asked every
  // 200 ms, when given) says so.
  NameLookupResult lookup_until(std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline,
                                const std::function<bool()>& give_up = {});

  // Threads made so far (they are made as lookups need them).
  unsigned threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Lookups at once, process-wide, before further ones wait for a thread.
inline constexpr unsigned kNameLookupThreads = 32;

// The process's lookups: getaddrinfo on up to kNameLookupThreads threads,
// made on first use and kept for the life of the process.
NameLookups& name_lookups();

inline awaitable<NameLookupResult> lookup_host(std::string host, std::uint16_t port) {
  return name_lookups().lookup(std::move(host), port);
}

inline NameLookupResult lookup_host_until(std::string host, std::uint16_t port,
                                          std::chrono::steady_clock::time_point deadline,
                                          const std::function<bool()>& give_up = {}) {
  return name_lookups().lookup_until(std::move(host), port, deadline, give_up);
}

}  // namespace pelorix
