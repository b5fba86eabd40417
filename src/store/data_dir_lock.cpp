/*
 * Takes an exclusive, non-blocking `flock` on a file in the directory and ties it to the object's
 * descriptor, so destroying the object releases the lock. The file itself stays behind; its
 * presence alone does not mean the lock is held.
 */
#include "store/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.hpp"

namespace pelorix::store {

std::optional<DataDirLock> DataDirLock::take(const std::filesystem::path& dir) {
  auto file = dir / "pelorix.lock";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw AppError(ErrorKind::Io, std::string(std::strerror(errno)) + ": " + file.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return DataDirLock(fd);
  // Saved first, because `close` may overwrite errno.
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return std::nullopt;
  throw AppError(ErrorKind::Io, std::string(std::strerror(err)) + ": " + file.string());
}

// A moved-from lock holds -1 and closes nothing.
DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pelorix::store
