// `backup DEST`: a consistent copy of what the server keeps, taken while it
// runs. data.db comes through SQLite's online backup; then keys/ (the key
// files assets and credentials name) and files/ (uploads kept for good).
// The key files are copied after the database, so every one a copied row
// names is there (they are only ever added). The copy is a data directory
// of its own: put it where PELORIX_DATA_DIR points and start the server.
#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "bin/subcommands.hpp"
#include "store/backup.hpp"
#include "store/store.hpp"

namespace pelorix {
namespace {

namespace fs = std::filesystem;

// The directories copied beside data.db. blobs/ (temporary uploads, gone
// after two hours) and logs/ are not part of a backup.
constexpr const char* kCopiedDirs[] = {"keys", "files"};

struct Copied {
  std::uintmax_t db_bytes = 0;
  std::size_t files = 0;
  // Entries left out (links, sockets, devices): the run says so, so a
  // backup that is not whole never reads as one.
  std::size_t skipped = 0;
  fs::path first_skipped;
};

[[noreturn]] void fail(std::string text) { throw AppError(ErrorKind::Io, std::move(text)); }

// Copies the regular files under `from` into `to`, directories 0700 and
// files with their own permission bits; links and anything else that is
// not a regular file or directory are left out, never followed, and counted.
void copy_tree(const fs::path& from, const fs::path& to, Copied& copied) {
  store::ensure_private_dir(to);
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto status = it->symlink_status(ec);
    if (ec) break;
    const fs::path target = to / it->path().filename();
    if (fs::is_directory(status)) {
      copy_tree(it->path(), target, copied);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(it->path(), target, fs::copy_options::none, ec);
      if (ec) fail("复制 " + it->path().string() + " 失败: " + ec.message());
      fs::permissions(target, status.permissions() & fs::perms::owner_all, ec);
      ++copied.files;
    } else {
      if (copied.skipped++ == 0) copied.first_skipped = it->path();
    }
  }
  if (ec) fail("读取 " + from.string() + " 失败: " + ec.message());
}

// Whether `path` is `dir` or lies below it, under any of their names.
bool within(const fs::path& path, const fs::path& dir) {
  std::error_code ec, dir_ec;
  const fs::path real = fs::weakly_canonical(fs::absolute(path, ec), ec);
  const fs::path real_dir = fs::weakly_canonical(fs::absolute(dir, dir_ec), dir_ec);
  if (ec || dir_ec) return false;
  const fs::path inside = real.lexically_relative(real_dir);
  return !inside.empty() && *inside.begin() != "..";
}

// DEST must be new or an empty directory, so a backup never mixes with
// another, and outside the data directory: inside keys/ or files/ the copy
// would copy itself, one level deeper each time, data.db at every level,
// until the path grew too long or the disk filled. True when this run made
// it.
bool prepare_dest(const fs::path& dest, const fs::path& data_dir) {
  if (within(dest, data_dir))
    fail("备份目录 " + dest.string() + " 位于数据目录 " + data_dir.string() + " 之内，请选数据目录以外的位置");
  std::error_code ec;
  const auto status = fs::symlink_status(dest, ec);
  if (!fs::exists(status)) {
    store::ensure_private_dir(dest);
    return true;
  }
  if (!fs::is_directory(status) || !fs::is_empty(dest, ec) || ec) fail("备份目录 " + dest.string() + " 已存在且不是空目录");
  return false;
}

// What a failed run made in DEST goes again.
void remove_partial(const fs::path& dest, bool made) {
  std::error_code ec;
  if (made) {
    fs::remove_all(dest, ec);
    return;
  }
  for (fs::directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) fs::remove_all(it->path(), ec);
}

Copied backup_blocking(const BackupRun& run) {
  const fs::path db = run.data_dir / "data.db";
  std::error_code ec;
  if (!fs::is_regular_file(db, ec)) fail("数据目录 " + run.data_dir.string() + " 里没有 data.db");
  const bool made = prepare_dest(run.dest, run.data_dir);
  try {
    Copied copied;
    store::store_backup_database(db, run.dest / "data.db");
    copied.db_bytes = fs::file_size(run.dest / "data.db");
    // keys/ or files/ may itself be a link to another disk, as the server
    // follows it: the copy holds what it names.
    for (const char* name : kCopiedDirs) {
      const fs::path from = run.data_dir / name;
      if (fs::is_directory(fs::status(from, ec))) {
        copy_tree(from, run.dest / name, copied);
      } else if (fs::exists(fs::symlink_status(from, ec))) {
        if (copied.skipped++ == 0) copied.first_skipped = from;
      }
    }
    return copied;
  } catch (...) {
    remove_partial(run.dest, made);
    throw;
  }
}

}  // namespace

awaitable<int> backup_run(BackupRun run) {
  std::string failure;
  Copied copied;
  try {
    copied = co_await offload([&run] { return backup_blocking(run); });
  } catch (const std::exception& e) {
    failure = failure_text(e);
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "备份失败: %s\n", failure.c_str());
    co_return 1;
  }
  std::printf("备份完成: %s（data.db %ju 字节，keys/ 与 files/ 共 %zu 个文件）\n", run.dest.c_str(), copied.db_bytes,
              copied.files);
  std::fflush(stdout);
  if (copied.skipped > 0) {
    std::fprintf(stderr, "备份警告: %zu 个条目不是普通文件或目录（符号链接等），没有复制，例如 %s\n", copied.skipped,
                 copied.first_skipped.c_str());
  }
  co_return 0;
}

}  // namespace pelorix
