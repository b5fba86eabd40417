// DataDirLock: one serving process per data directory. Two servers on one
// directory would share its database, vault and staging area, and each
// would take the other's half-made uploads for stale ones. A server takes
// this lock before it opens the store and keeps it for its life; the
// operating system drops it when the process ends, however it ends.
//
// The lock is `flock` on the file `pelorix.lock` in the directory. The
// token subcommands do not take it: they only read and write settings,
// which the database's own locking orders, so they work beside a server.
#pragma once

#include <filesystem>
#include <optional>

namespace pelorix::store {

class DataDirLock {
 public:
  // The lock on `dir`, or nullopt when another process holds it. Io when
  // the lock file cannot be opened or created (0600; never inherited by
  // child processes, so a shell started by the server cannot keep it).
  static std::optional<DataDirLock> take(const std::filesystem::path& dir);

  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace pelorix::store
