// The open HTTP connections, as the stop and the shedding see them. When
// descriptors run short, connections waiting on their peer are closed,
// longest waiting first, so that a new client is still served. Short means
// an accept failed for want of descriptors, or the HTTP connections reach
// the process's descriptor limit less a reserve for everything else (the
// store, logs, files, SSH links, WebSockets).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "server/http_connection.hpp"

namespace pelorix {

class ConnectionSet {
 public:
  ConnectionSet();

  // Adds `conn`; answers how many are open with it.
  std::size_t add(std::shared_ptr<HttpConnection> conn);
  void remove(const HttpConnection& conn);
  // Puts `successor` in the place of `conn` in one step, so that a stop or
  // a shedding looking at the set sees exactly one of the two.
  void replace(const HttpConnection& conn, std::shared_ptr<HttpConnection> successor);

  // Cuts every connection whose request has not been dispatched: a header
  // or a body still arriving, room in the body budget awaited, or nothing
  // asked yet. Dispatched requests go on. Safe from any thread.
  void cut_undispatched();
  // Runs `fn` on the strand of every connection open now (upgraded ones
  // excepted). Safe from any thread.
  void for_each(std::function<void(HttpConnection&)> fn);

  // Closes up to `count` connections waiting on their peer, longest waiting
  // first, never `keep`; returns how many it picked. Accept loop only.
  std::size_t shed_waiting(std::size_t count, const HttpConnection* keep);
  // Sheds what is above the cap after an accept brought `open` to it.
  void shed_above_cap(std::size_t open, const HttpConnection* keep);

 private:
  const std::size_t cap_;  // open connections before waiting ones are shed
  std::mutex mutex_;
  std::unordered_map<const HttpConnection*, std::shared_ptr<HttpConnection>> connections_;
  std::chrono::steady_clock::time_point last_shed_log_{};  // accept loop only
};

}  // namespace pelorix
