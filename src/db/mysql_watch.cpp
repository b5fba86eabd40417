/*
 * Breaks a blocking wait of the MySQL client into short polls and tests the job's limits between
 * them. The client hands the hook only a socket, a direction and a time-out, so the current watch
 * is found through a thread-local pointer, set by the constructor and put back by the destructor.
 * Watches on one thread must therefore end in reverse order of creation, on the thread that made
 * them.
 */
#include "db/mysql_watch.hpp"

#include <mysql.h>
#include <poll.h>

#include <algorithm>

#include "base/name_lookup.hpp"

namespace pelorix::db {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSlice = std::chrono::milliseconds(200);

thread_local MysqlWatch* t_watch = nullptr;

int plain_wait(int fd, bool for_read, int timeout_ms) {
  pollfd p{fd, static_cast<short>(for_read ? POLLIN : POLLOUT), 0};
  return ::poll(&p, 1, timeout_ms);
}

int wait_hook(my_socket fd, my_bool for_read, int timeout_ms) {
  if (MysqlWatch* w = t_watch) return w->wait(static_cast<int>(fd), for_read != 0, timeout_ms);
  return plain_wait(static_cast<int>(fd), for_read != 0, timeout_ms);
}

}  // namespace

void mysql_watch_connection(MYSQL* m) {
  unsigned int timeout = kMysqlSocketTimeoutSeconds;
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  mysql_optionsv(m, MARIADB_OPT_IO_WAIT, &wait_hook);
}

std::size_t mysql_bytes_read(MYSQL* m) {
  size_t n = 0;
  // Asked of an unopened connection, the client dereferences what is not there.
  if (mysql_get_socket(m) != MARIADB_INVALID_SOCKET) mariadb_get_infov(m, MARIADB_CONNECTION_BYTES_READ, &n);
  return n;
}

MysqlWatch::MysqlWatch(Clock::time_point deadline, std::initializer_list<const std::atomic<bool>*> stops)
    : deadline_(deadline), stops_(stops), outer_(t_watch) {
  t_watch = this;
}

MysqlWatch::~MysqlWatch() { t_watch = outer_; }

void MysqlWatch::allow_bytes(MYSQL* m, std::optional<std::size_t> bytes) {
  counted_ = bytes ? m : nullptr;
  // The limit is a running total, not a remainder: with 5000 bytes already read and 1000 allowed
  // it is 6000, and a wait is refused from 6001 on.
  if (bytes) read_limit_ = mysql_bytes_read(m) + *bytes;
}

bool MysqlWatch::stop_raised() const {
  for (const auto* stop : stops_)
    if (stop->load()) return true;
  return false;
}

NameLookupResult MysqlWatch::lookup(const std::string& host, std::uint16_t port) {
  auto found = lookup_host_until(host, port, deadline_, [this] { return stop_raised(); });
  // Other lookup errors are returned without touching stopped_.
  if (found.error == asio::error::timed_out) stopped_ = WatchStop::Deadline;
  if (found.error == asio::error::operation_aborted) stopped_ = WatchStop::Stopped;
  return found;
}

NameLookupResult mysql_watched_lookup(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  if (MysqlWatch* w = t_watch) return w->lookup(host, port);
  return lookup_host_until(host, port, deadline);
}

int MysqlWatch::wait(int fd, bool for_read, int library_timeout_ms) {
  (void)library_timeout_ms;  // the job's deadline stands in for it
  if (counted_ && mysql_bytes_read(counted_) > read_limit_) {
    stopped_ = WatchStop::Bytes;
    return 0;
  }
  for (;;) {
    if (stop_raised()) {
      stopped_ = WatchStop::Stopped;
      return 0;
    }
    auto now = Clock::now();
    if (now >= deadline_) {
      stopped_ = WatchStop::Deadline;
      return 0;
    }
    auto slice = std::min<Clock::duration>(kSlice, deadline_ - now);
    // Rounded up, since 0.4 ms left would otherwise become a zero time-out and spin; 450 ms left
    // is polled as 200, 200 and about 50.
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    // Ready (positive) or failed (negative) goes back to the client at once; 0 means the slice ran
    // out, so the limits are tested again.
    if (int r = plain_wait(fd, for_read, ms); r != 0) return r;
  }
}

}  // namespace pelorix::db
