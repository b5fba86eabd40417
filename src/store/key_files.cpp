// Reading and saving private-key files.
#include "store/key_files.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "base/path_argument.hpp"
#include "base/secret_buffer.hpp"
#include "store/ids.hpp"
#include "store/store.hpp"

namespace pelorix::store {
namespace {

constexpr std::string_view kTooLarge = "文件超过 64KB，不是私钥";

[[noreturn]] void throw_errno(int err) { throw AppError(ErrorKind::Io, std::strerror(err)); }
[[noreturn]] void refuse(std::string_view why) { throw AppError(ErrorKind::BadParam, std::string(why)); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string resolve(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) throw_errno(errno);
  return real.get();
}

bool under(std::string_view path, std::string_view dir) {
  return path == dir || (path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/');
}

// The store's files are refused by name (any data.db* beside the database)
// and by identity, so a hard link elsewhere is caught as well.
bool is_store_file(const std::string& resolved, const struct stat& st, const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto dir = std::filesystem::canonical(data_dir, ec);
  if (ec) return false;
  std::filesystem::path target(resolved);
  if (target.parent_path() == dir && target.filename().string().rfind("data.db", 0) == 0) return true;
  for (const char* name : {"data.db", "data.db-wal", "data.db-shm", "data.db-journal"}) {
    struct stat other {};
    if (::stat((dir / name).c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino)
      return true;
  }
  return false;
}

constexpr std::string_view kThroughLink = "路径经过符号链接，导出时不读取";

// Opens `path` for reading without following a symbolic link at any of its
// parts: each directory on the way is opened on its own, refusing links,
// and the file last. Non-blocking so a FIFO planted at the path cannot hang
// the read.
// A relative path starts at `data_dir`, which the operator chose and whose
// own path may hold links.
int open_without_links(const std::string& path, const std::filesystem::path& data_dir) {
  Fd dir{::open(path.starts_with('/') ? "/" : data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) throw_errno(errno);
  std::string_view rest(path);
  for (;;) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    const auto slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      int fd = ::openat(dir.fd, part.empty() ? "." : part.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
      if (fd < 0 && errno == ELOOP) refuse(kThroughLink);
      if (fd < 0) throw_errno(errno);
      return fd;
    }
    rest.remove_prefix(slash);
    // O_PATH with O_NOFOLLOW opens a link itself, so the check below sees it.
    Fd next{::openat(dir.fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (next.fd < 0) throw_errno(errno);
    struct stat st {};
    if (::fstat(next.fd, &st) != 0) throw_errno(errno);
    if (S_ISLNK(st.st_mode)) refuse(kThroughLink);
    if (!S_ISDIR(st.st_mode)) throw_errno(ENOTDIR);
    std::swap(dir.fd, next.fd);
  }
}

}  // namespace

std::filesystem::path store_resolve_key_path(std::string_view path, const std::filesystem::path& data_dir) {
  std::filesystem::path p(path);
  if (p.is_absolute() || path.empty()) return p;
  return data_dir / p;
}

std::optional<std::string> store_key_path_inside(std::string_view path, const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& working_dir) {
  namespace fs = std::filesystem;
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  auto absolute = [&](const fs::path& p) { return (p.is_absolute() ? p : working_dir / p).lexically_normal(); };
  auto below = [](const fs::path& file, const fs::path& dir) -> std::optional<std::string> {
    fs::path inside = file.lexically_relative(dir);
    if (inside.empty() || inside == "." || *inside.begin() == "..") return std::nullopt;
    return inside.string();
  };
  const fs::path dir = absolute(data_dir), file = absolute(fs::path(path));
  if (auto found = below(file, dir)) return found;
  // The same places under other names (a link to the data directory).
  std::error_code ec, file_ec;
  const fs::path real_dir = fs::weakly_canonical(dir, ec), real_file = fs::weakly_canonical(file, file_ec);
  if (ec || file_ec) return std::nullopt;
  return below(real_file, real_dir);
}

std::string store_read_key_file(const std::string& path, const std::filesystem::path& data_dir, KeyFileLinks links) {
  check_path_argument(path);
  const std::string resolved = resolve(store_resolve_key_path(path, data_dir).string());
  // Checked before opening: opening some device files has effects of its own.
  for (std::string_view dir : {"/proc", "/sys", "/dev"})
    if (under(resolved, dir)) refuse("不能读取 /proc、/sys、/dev 下的文件");

  // Non-blocking so a FIFO planted at the path cannot hang the read.
  Fd f{links == KeyFileLinks::Refuse
           ? open_without_links(path, data_dir)
           : ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) throw_errno(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw_errno(errno);
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) refuse("不是普通文件，不能作为私钥读取");
  // The same kernel file systems mounted elsewhere are refused too.
  struct statfs fs {};
  if (::fstatfs(f.fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC))
    refuse("不能读取 /proc、/sys、/dev 下的文件");
  if (is_store_file(resolved, st, data_dir)) refuse("不能读取服务器的数据库文件");
  if (st.st_size > static_cast<off_t>(kKeyFileMaxBytes)) refuse(kTooLarge);

  // One byte more than allowed tells a file that grew since fstat.
  std::string text(kKeyFileMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(f.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The text is a private key: no copy of it is left unwiped, on any path.
  WipeOnExit wipe_unless_returned{text};
  if (got > kKeyFileMaxBytes) refuse(kTooLarge);
  text.resize(got);
  // Checked in place: a corrected copy would be one more to wipe.
  if (!utf8_valid(text)) throw AppError(ErrorKind::Io, "文件内容不是有效的 UTF-8 文本");
  std::string out;
  out.swap(text);
  return out;
}

std::filesystem::path store_save_key_file(const std::filesystem::path& data_dir, std::string_view trimmed) {
  const auto dir = data_dir / "keys";
  ensure_private_dir(dir);
  if (trimmed.empty()) refuse("私钥内容为空");
  const auto file = dir / (store_new_id() + ".pem");
  Fd f{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) throw_errno(errno);
  std::string content;
  content.reserve(trimmed.size() + 1);
  content.append(trimmed).push_back('\n');
  WipeOnExit wipe{content};
  std::size_t put = 0;
  while (put < content.size()) {
    ssize_t n = ::write(f.fd, content.data() + put, content.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::unlink(file.c_str());
      throw_errno(err);
    }
    put += static_cast<std::size_t>(n);
  }
  if (::close(f.fd) != 0) {
    int err = errno;
    f.fd = -1;
    ::unlink(file.c_str());
    throw_errno(err);
  }
  f.fd = -1;
  return std::filesystem::path("keys") / file.filename();
}

}  // namespace pelorix::store
