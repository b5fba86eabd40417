/*
 * Holds the open connections by shared ownership in a map under a mutex, and acts on each by
 * posting to its strand, where its plain flags may be read. Posted work has its own reference, so
 * a connection removed meanwhile stays alive until that work has run. Shedding picks candidates
 * from atomics on the calling thread, then checks again on the strand before it cuts.
 */
#include "server/connection_set.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/log.hpp"

namespace pelorix {
namespace {

// With a soft limit of 1024 the reserve is 128 and the cap 896; with 256 it is 64 and 192. At 100
// the reserve of 64 would take more than half, so the cap is 50. Without a known finite limit the
// cap is never exceeded.
std::size_t connection_cap() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  auto soft = static_cast<std::size_t>(lim.rlim_cur);
  std::size_t reserve = std::max<std::size_t>(64, soft / 8);
  return soft > 2 * reserve ? soft - reserve : soft / 2;
}

}  // namespace

ConnectionSet::ConnectionSet() : cap_(connection_cap()) {}

std::size_t ConnectionSet::add(std::shared_ptr<HttpConnection> conn) {
  std::lock_guard lock(mutex_);
  // Taken before the pointer is moved into the map, which leaves `conn` null.
  const HttpConnection* key = conn.get();
  connections_.emplace(key, std::move(conn));
  return connections_.size();
}

void ConnectionSet::remove(const HttpConnection& conn) {
  std::lock_guard lock(mutex_);
  connections_.erase(&conn);
}

void ConnectionSet::replace(const HttpConnection& conn, std::shared_ptr<HttpConnection> successor) {
  std::lock_guard lock(mutex_);
  connections_.erase(&conn);
  const HttpConnection* key = successor.get();
  connections_.emplace(key, std::move(successor));
}

void ConnectionSet::cut_undispatched() {
  for_each([](HttpConnection& conn) {
    if (!conn.dispatched) conn.cut(false);
  });
}

void ConnectionSet::for_each(std::function<void(HttpConnection&)> fn) {
  // The posted handlers share one copy of `fn` and run after this call may have returned, possibly
  // at the same time on different loops, so `fn` must bear concurrent calls.
  auto shared = std::make_shared<const std::function<void(HttpConnection&)>>(std::move(fn));
  std::lock_guard lock(mutex_);
  for (const auto& [key, conn] : connections_) {
    // Captured by a new name: Clang 14, which the checks read the code with, cannot capture a structured binding.
    boost::asio::post(conn->stream.get_executor(), [conn = conn, shared] {
      if (!conn->upgraded) (*shared)(*conn);
    });
  }
}

std::size_t ConnectionSet::shed_waiting(std::size_t count, const HttpConnection* keep) {
  std::vector<std::pair<std::int64_t, std::shared_ptr<HttpConnection>>> waiting;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, conn] : connections_) {
      // Copied once, so the sort below compares fixed values while the strands go on changing the
      // atomics.
      auto since = conn->waiting_since.load();
      if (since != 0 && key != keep && !conn->shedding.load()) waiting.emplace_back(since, conn);
    }
  }
  const std::size_t picked = std::min(count, waiting.size());
  // The smallest start time is the longest wait; the order of those beyond `picked` does not
  // matter.
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(picked), waiting.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  count = 0;
  for (std::size_t i = 0; i < picked; ++i) {
    auto conn = std::move(waiting[i].second);
    // Claimed, so a later pick passes it over while it closes.
    if (conn->shedding.exchange(true)) continue;
    ++count;
    boost::asio::post(conn->stream.get_executor(), [conn] {
      // It may have moved on meanwhile (to a command, a reply): then it
      // is left alone.
      if (conn->upgraded || conn->waiting_since.load() == 0) {
        // Gives the claim back, so that a later shortage can pick this connection again.
        conn->shedding = false;
        return;
      }
      conn->cut(true);
    });
  }
  if (count > 0) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_shed_log_ >= std::chrono::seconds(10)) {
      last_shed_log_ = now;
      log_warn("server", "文件描述符紧张，关闭等待请求的连接", {{"closed", std::to_string(count)}});
    }
  }
  return count;
}

void ConnectionSet::shed_above_cap(std::size_t open, const HttpConnection* keep) {
  // With a cap of 896 and 900 open, up to 4 are shed; fewer if not enough are waiting.
  if (open > cap_) shed_waiting(open - cap_, keep);
}

}  // namespace pelorix
