// The server host's file operations, each a blocking job on the pool.
#include "transport/local_fs.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <array>
#include <filesystem>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "transport/local_env.hpp"

namespace pelorix {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_io(int err) { throw AppError(ErrorKind::Io, std::strerror(err)); }
[[noreturn]] void throw_io(const std::error_code& ec) { throw AppError(ErrorKind::Io, ec.message()); }

// Runs a file job on the blocking pool; a failure that is not ours becomes
// the generic Io the callers expect. Jobs are named before they are
// awaited (see runtime.hpp on GCC 12 and co_await).
template <class F>
auto fs_job(F fn) -> awaitable<std::invoke_result_t<F&>> {
  auto guarded = [job = std::move(fn)]() mutable {
    try {
      return job();
    } catch (const AppError&) {
      throw;
    } catch (...) {
      throw AppError(ErrorKind::Io, "background task failed");
    }
  };
  co_return co_await offload(std::move(guarded));
}

// An open descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error close gives (deferred write errors).
  void close_checked() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) throw_io(errno);
  }

 private:
  int fd_;
};

// Non-blocking because a FIFO (or a terminal) at the path would otherwise
// hold a pool thread until some other process opens, fills or drains it:
// here the open or the read fails or ends at once. Regular files ignore it.
Fd open_or_throw(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_io(errno);
  return Fd(fd);
}

// One read(2), retried on EINTR.
std::size_t read_some(int fd, char* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_io(errno);
  }
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct stat stat_or_throw(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw_io(errno);
  return st;
}

std::int64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

class LocalReader final : public RemoteReader {
 public:
  LocalReader(Fd fd, std::uint64_t size) : fd_(std::make_shared<Fd>(std::move(fd))), size_(size) {}
  awaitable<std::size_t> read(std::span<char> buf) override {
    // The job lets go of the descriptor before its caller resumes (the pool
    // drops the job itself only later), so a reader dropped right after a
    // read is closed by then: a FIFO's writer sees nobody at the other end.
    auto job = [fd = fd_, buf]() mutable {
      auto held = std::move(fd);
      return read_some(held->get(), buf.data(), buf.size());
    };
    co_return co_await fs_job(std::move(job));
  }
  std::uint64_t size() const noexcept override { return size_; }

 private:
  std::shared_ptr<Fd> fd_;  // shared with a job still running after the reader is dropped
  std::uint64_t size_;
};

class LocalWriter final : public RemoteWriter {
 public:
  explicit LocalWriter(Fd fd) : fd_(std::make_shared<Fd>(std::move(fd))) {}
  awaitable<void> write(std::string_view data) override {
    auto job = [fd = fd_, data]() mutable {
      auto held = std::move(fd);  // let go before the caller resumes, as in LocalReader::read
      if (held->get() < 0) throw_io(EBADF);
      write_all(held->get(), data);
    };
    co_await fs_job(std::move(job));
  }
  awaitable<void> finish() override {
    auto fd = fd_;
    auto job = [fd] { fd->close_checked(); };
    co_await fs_job(std::move(job));
  }

 private:
  std::shared_ptr<Fd> fd_;
};

// A reader of `target`; with `seek_to`, positioned there first. A transfer
// always seeks (a FIFO or a terminal then fails at once with Io); the file
// system's own streams do not, so they can read those too.
awaitable<std::unique_ptr<RemoteReader>> open_reader(std::string target, std::optional<std::uint64_t> seek_to) {
  auto job = [target = std::move(target), seek_to]() -> std::unique_ptr<RemoteReader> {
    Fd fd = open_or_throw(target, O_RDONLY);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) throw_io(errno);
    if (seek_to && ::lseek(fd.get(), static_cast<off_t>(*seek_to), SEEK_SET) < 0) throw_io(errno);
    return std::make_unique<LocalReader>(std::move(fd), static_cast<std::uint64_t>(st.st_size));
  };
  co_return co_await fs_job(std::move(job));
}

}  // namespace

awaitable<std::vector<RemoteFileEntry>> LocalFs::list(std::string path) {
  auto job = [target = local_expand_tilde(path)] {
    std::vector<RemoteFileEntry> entries;
    std::error_code ec;
    fs::directory_iterator it(target, ec);
    if (ec) throw_io(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) throw_io(ec);
      if (entries.size() >= kListMaxEntries) throw AppError(ErrorKind::Io, list_entries_cap_text(kListMaxEntries));
      RemoteFileEntry e;
      e.name = utf8_lossy(it->path().filename().string());
      e.path = utf8_lossy((fs::path(target) / it->path().filename()).string());
      struct stat st{};
      if (::lstat(it->path().c_str(), &st) != 0) {
        e.kind = "other";
      } else {
        e.kind = S_ISDIR(st.st_mode) ? "dir" : S_ISLNK(st.st_mode) ? "symlink" : "file";
        e.size = static_cast<std::uint64_t>(st.st_size);
        e.mtime = mtime_ms(st);
      }
      entries.push_back(std::move(e));
    }
    if (ec) throw_io(ec);
    sort_listing(entries);
    return entries;
  };
  co_return co_await fs_job(std::move(job));
}

awaitable<std::string> LocalFs::read(std::string path, std::uint64_t max_bytes) {
  auto job = [target = local_expand_tilde(path), max_bytes] {
    struct stat st = stat_or_throw(target);
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) throw_read_limit(size, max_bytes);
    Fd fd = open_or_throw(target, O_RDONLY);
    // The stated size is not trusted (devices and /proc files say 0, files
    // grow): the limit is enforced on the bytes actually read.
    std::string data;
    data.reserve(static_cast<std::size_t>(size));
    std::array<char, 65536> buf;
    for (;;) {
      std::size_t n = read_some(fd.get(), buf.data(), buf.size());
      if (n == 0) break;
      if (data.size() + n > max_bytes) throw_read_limit(data.size() + n, max_bytes);
      data.append(buf.data(), n);
    }
    return data;
  };
  co_return co_await fs_job(std::move(job));
}

awaitable<void> LocalFs::write(std::string path, std::string data, bool backup) {
  auto job = [target = local_expand_tilde(path), bytes = std::move(data), backup] {
    std::error_code ec;
    if (backup && fs::exists(target, ec) && !ec) {
      fs::copy_file(target, backup_path(target), fs::copy_options::overwrite_existing, ec);
      if (ec) throw_io(ec);
    }
    Fd fd = open_or_throw(target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    write_all(fd.get(), bytes);
    fd.close_checked();
  };
  co_await fs_job(std::move(job));
}

awaitable<void> LocalFs::mkdir(std::string path) {
  auto job = [target = local_expand_tilde(path)] {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) throw_io(ec);
  };
  co_await fs_job(std::move(job));
}

awaitable<void> LocalFs::rename(std::string from, std::string to) {
  auto job = [src = local_expand_tilde(from), dst = local_expand_tilde(to)] {
    if (::rename(src.c_str(), dst.c_str()) != 0) throw_io(errno);
  };
  co_await fs_job(std::move(job));
}

awaitable<void> LocalFs::remove(std::string path, bool is_dir) {
  auto job = [target = local_expand_tilde(path), is_dir] {
    if (!is_dir) {
      if (::unlink(target.c_str()) != 0) throw_io(errno);
      return;
    }
    struct stat st{};
    if (::lstat(target.c_str(), &st) != 0) throw_io(errno);
    std::error_code ec;
    fs::remove_all(target, ec);
    if (ec) throw_io(ec);
  };
  co_await fs_job(std::move(job));
}

awaitable<void> LocalFs::chmod(std::string path, std::uint32_t mode) {
  auto job = [target = local_expand_tilde(path), mode] {
    if (::chmod(target.c_str(), static_cast<mode_t>(mode)) != 0) throw_io(errno);
  };
  co_await fs_job(std::move(job));
}

awaitable<std::string> LocalFs::hash(std::string path, std::string algorithm) {
  auto job = [target = local_expand_tilde(path), algo = std::move(algorithm)] {
    // Opened before the name is checked, so a missing file reports Io.
    Fd fd = open_or_throw(target, O_RDONLY);
    FileDigest digest(parse_hash_algorithm(algo));
    std::array<char, 65536> buf;
    while (std::size_t n = read_some(fd.get(), buf.data(), buf.size())) digest.update({buf.data(), n});
    return digest.finish_hex();
  };
  co_return co_await fs_job(std::move(job));
}

awaitable<bool> LocalFs::exists(std::string path) {
  auto job = [target = local_expand_tilde(path)] {
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_io(errno);
  };
  co_return co_await fs_job(std::move(job));
}

awaitable<std::uint64_t> LocalFs::size(std::string path) {
  auto job = [target = local_expand_tilde(path)] { return static_cast<std::uint64_t>(stat_or_throw(target).st_size); };
  co_return co_await fs_job(std::move(job));
}

awaitable<std::unique_ptr<RemoteReader>> LocalFs::open_read(std::string path) {
  co_return co_await open_reader(local_expand_tilde(path), std::nullopt);
}

awaitable<std::unique_ptr<RemoteWriter>> LocalFs::open_write(std::string path, bool append) {
  co_return co_await host_open_write(local_expand_tilde(path), append);
}

awaitable<std::uint64_t> host_file_length(std::string path) {
  auto job = [target = std::move(path)] { return static_cast<std::uint64_t>(stat_or_throw(target).st_size); };
  co_return co_await fs_job(std::move(job));
}

awaitable<std::unique_ptr<RemoteReader>> host_open_read(std::string path, std::uint64_t offset) {
  co_return co_await open_reader(std::move(path), offset);
}

awaitable<std::unique_ptr<RemoteWriter>> host_open_write(std::string path, bool append) {
  auto job = [target = std::move(path), append]() -> std::unique_ptr<RemoteWriter> {
    Fd fd = open_or_throw(target, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666);
    return std::make_unique<LocalWriter>(std::move(fd));
  };
  co_return co_await fs_job(std::move(job));
}

}  // namespace pelorix
