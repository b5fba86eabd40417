// MysqlWatch: the limits of one console job's exchange with its server,
// kept where the client library waits on its socket.
//
// Connector/C cannot be interrupted from outside, and its own read time-out
// restarts with every byte, so a server that trickles (or says nothing)
// would hold the calling thread for as long as it likes. Every connection
// we open hands its waits to our hook instead (mysql_watch_connection);
// while a watch is installed on the thread, a wait ends with a time-out,
// which the client reports as a lost connection, once
// - the job's deadline has passed,
// - one of its stop flags is raised (the caller gave up, the console is
//   being closed), or
// - the connection has read more than the byte allowance set for the
//   current step, so a reply of a million column descriptions (which the
//   client turns into several times their size in memory) ends after a few
//   MiB of them.
// A wait is polled in slices of at most 200 ms, so a raised flag is seen
// within that. The client only waits when the socket has nothing to read:
// what the kernel had already received (a few MiB at most) can still be
// consumed past an allowance. Outside a watch the connection's own read and
// write time-outs apply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

typedef struct st_mysql MYSQL;

namespace pelorix {
struct NameLookupResult;  // base/name_lookup.hpp
}

namespace pelorix::db {

// The read and write time-out of every console connection, for library
// calls that run outside a watch (closing a connection).
inline constexpr unsigned kMysqlSocketTimeoutSeconds = 30;

// Sets the socket time-outs and our wait hook on a connection not yet
// opened.
void mysql_watch_connection(MYSQL* m);

enum class WatchStop { None, Deadline, Stopped, Bytes };

class MysqlWatch {
 public:
  // Installs itself on the calling thread until destroyed (an inner watch
  // stands in for an outer one while it lives).
  MysqlWatch(std::chrono::steady_clock::time_point deadline, std::initializer_list<const std::atomic<bool>*> stops);
  ~MysqlWatch();
  MysqlWatch(const MysqlWatch&) = delete;
  MysqlWatch& operator=(const MysqlWatch&) = delete;

  // From now on `m` (an open connection) may read at most `bytes` more
  // before a wait ends the exchange; nullopt lifts the allowance.
  void allow_bytes(MYSQL* m, std::optional<std::size_t> bytes);
  // The addresses of `host`, looked up within the watch: its deadline and
  // its stop flags end the wait as they end a socket wait (see stopped()).
  NameLookupResult lookup(const std::string& host, std::uint16_t port);
  // Why the last wait was ended by the watch; None when none was.
  WatchStop stopped() const noexcept { return stopped_; }

  // The hook's side (see mysql_watch.cpp).
  int wait(int fd, bool for_read, int library_timeout_ms);

 private:
  bool stop_raised() const;

  std::chrono::steady_clock::time_point deadline_;
  std::vector<const std::atomic<bool>*> stops_;
  MYSQL* counted_ = nullptr;
  std::size_t read_limit_ = 0;  // in the connection's count of bytes read
  WatchStop stopped_ = WatchStop::None;
  MysqlWatch* outer_;
};

// The addresses of `host` within the watch installed on this thread, or
// before `deadline` where none is.
NameLookupResult mysql_watched_lookup(const std::string& host, std::uint16_t port,
                                      std::chrono::steady_clock::time_point deadline);

// How many bytes `m` (an open connection) has read from its server.
std::size_t mysql_bytes_read(MYSQL* m);

}  // namespace pelorix::db
