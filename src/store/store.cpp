// store_open: directory, file, pool, migrations.
#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/error.hpp"
#include "store/migrations.hpp"

namespace pelorix::store {
namespace {

[[noreturn]] void throw_io(const std::filesystem::path& p, int err) {
  throw AppError(ErrorKind::Io, std::string(std::strerror(err)) + ": " + p.string());
}

// Creates the file 0600 when it does not exist yet, so SQLite never makes it
// with the umask's default; an existing file keeps its mode.
void create_private_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno == EEXIST) return;
  // Let SQLite report a file it cannot create in its own words (Db).
}

}  // namespace

void ensure_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  ensure_private_dir(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_io(dir, errno);
  if (!std::filesystem::is_directory(dir, ec)) throw_io(dir, ENOTDIR);
}

StorePool store_open_blocking(const std::filesystem::path& db_path, PoolOptions options) {
  ensure_private_dir(db_path.parent_path());
  create_private_file(db_path);

  // On a failure both the connection and the pool are released while the
  // error unwinds, before it reaches the caller.
  StorePool pool(db_path.string(), options);
  {
    auto conn = pool.acquire();
    std::error_code ec;
    const MigrationPlace place{db_path.parent_path(), std::filesystem::current_path(ec)};
    apply_migrations(*conn, store_migrations(), place);
  }
  return pool;
}

awaitable<StorePool> store_open(std::filesystem::path db_path, PoolOptions options) {
  co_return co_await store_offload([&] { return store_open_blocking(db_path, options); });
}

awaitable<void> store_close(StorePool pool) {
  co_await store_offload([&] { pool.close(); });
}

}  // namespace pelorix::store
