// The database's online copy.
#include "store/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/error.hpp"
#include "store/connection.hpp"

namespace pelorix::store {
namespace {

// What a backup step waits for a lock another connection holds.
constexpr std::chrono::milliseconds kBusyTimeout{5000};
// A reader in WAL mode waits only while a connection recovers the log;
// this many short tries cover that.
constexpr int kBusyTries = 100;
constexpr std::chrono::milliseconds kBusyPause{50};

void copy_pages(Connection& source, Connection& copy) {
  sqlite3_backup* backup = sqlite3_backup_init(copy.raw(), "main", source.raw(), "main");
  if (!backup) throw AppError(ErrorKind::Db, "备份无法开始: " + copy.error_message());
  int rc = SQLITE_OK;
  for (int tries = 0; tries < kBusyTries; ++tries) {
    // -1: every page in one step, so the read transaction covers the whole copy.
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    std::this_thread::sleep_for(kBusyPause);
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throw AppError(ErrorKind::Db, std::string("备份失败: ") + sqlite3_errstr(rc));
}

void check_copy(Connection& copy) {
  auto st = copy.prepare("PRAGMA quick_check");
  std::string verdict = st.step() ? st.text(0) : std::string("（无结果）");
  if (verdict != "ok") throw AppError(ErrorKind::Db, "备份校验失败: " + verdict);
}

}  // namespace

void store_backup_database(const std::filesystem::path& db_path, const std::filesystem::path& dest) {
  Connection source(db_path.string(), kBusyTimeout, /*existing_only=*/true);
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw AppError(ErrorKind::Io, std::string(std::strerror(errno)) + ": " + dest.string());
  ::close(fd);
  try {
    Connection copy(dest.string(), kBusyTimeout);
    copy_pages(source, copy);
    // The copy takes the source's log mode; a rollback journal instead
    // leaves one file that reads whole on its own, even opened read-only
    // (the server turns the log back on when it opens it).
    copy.exec_script("PRAGMA journal_mode = DELETE");
    check_copy(copy);
  } catch (...) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((dest.string() + suffix).c_str());
    throw;
  }
}

}  // namespace pelorix::store
