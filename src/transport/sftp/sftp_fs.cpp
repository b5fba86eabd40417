// The RemoteFs operations over SFTP. Every client failure is turned into an
// `Sftp` AppError whose text is the operation's prefix and the client's
// error text.
#include "transport/sftp/sftp_fs.hpp"

#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/path_argument.hpp"
#include "transport/sftp/entry.hpp"
#include "transport/sftp/file_stream.hpp"

namespace pelorix {
namespace {

using sftp::SftpError;
namespace flag = sftp::open_flag;

constexpr std::uint32_t kOpenRead = flag::kRead;
constexpr std::uint32_t kOpenReplace = flag::kWrite | flag::kCreat | flag::kTrunc;
constexpr std::uint32_t kOpenKeep = flag::kWrite | flag::kCreat;
constexpr std::uint64_t kHashLimit = 64ull << 20;
constexpr std::size_t kBackupBuffer = 8192;
constexpr std::size_t kReadStep = 256u << 10;

// `Sftp` carrying `prefix` (may be empty) followed by the client's error text.
AppError failure(std::string_view prefix, const std::exception& e) {
  return AppError(ErrorKind::Sftp, fmt::format("{}{}", prefix, e.what()));
}

class SftpReader : public RemoteReader {
 public:
  SftpReader(std::shared_ptr<sftp::SftpClient> s, sftp::Handle h, std::uint64_t size)
      : file_(std::move(s), std::move(h), size), size_(size) {}

  awaitable<std::size_t> read(std::span<char> buf) override {
    try {
      co_return co_await file_.read(buf);
    } catch (const SftpError& e) {
      throw failure("读取失败: ", e);
    }
  }
  std::uint64_t size() const noexcept override { return size_; }

 private:
  sftp::FileReader file_;
  std::uint64_t size_;
};

class SftpWriter : public RemoteWriter {
 public:
  SftpWriter(std::shared_ptr<sftp::SftpClient> s, sftp::Handle h, std::uint64_t offset)
      : file_(std::move(s), std::move(h), offset) {}

  awaitable<void> write(std::string_view data) override {
    try {
      co_await file_.write(data);
    } catch (const SftpError& e) {
      throw failure("写入失败: ", e);
    }
  }

  // Pending writes, then the flush to disk (ignored when refused), then the
  // close: a close the server refuses may still mean lost data.
  awaitable<void> finish() override {
    try {
      co_await file_.flush();
      co_await file_.sync_if_offered();
      co_await file_.close();
    } catch (const SftpError& e) {
      throw failure("", e);
    }
  }

 private:
  sftp::FileWriter file_;
};

// A file opened to be read whole: its size as the server claims it, which
// must not pass `limit` (the read-limit error), and its handle. The bytes
// that then arrive are counted against the limit by the caller.
struct OpenedFile {
  sftp::Handle handle;
  std::uint64_t size = 0;
};

awaitable<OpenedFile> open_within(sftp::SftpClient& session, const std::string& p, std::uint64_t limit) {
  OpenedFile f;
  try {
    f.size = (co_await session.stat(p)).size.value_or(0);
  } catch (const SftpError& e) {
    throw failure("stat 失败: ", e);
  }
  if (f.size > limit) throw_read_limit(f.size, limit);
  try {
    f.handle = co_await session.open_file(p, kOpenRead);
  } catch (const SftpError& e) {
    throw failure("打开失败: ", e);
  }
  co_return f;
}

}  // namespace

SftpFs::SftpFs(std::shared_ptr<sftp::SftpClient> session) : session_(std::move(session)) {}

awaitable<std::string> SftpFs::sftp_resolve_path(std::string path) {
  // The server reads paths as C strings and ends the whole session on a
  // NUL byte in one, so such a path never leaves here.
  check_path_argument(path);
  if (path.empty() || path[0] != '~') co_return path;
  std::string home;
  try {
    home = co_await session_->realpath(".");
  } catch (const SftpError& e) {
    throw failure("无法确定远端家目录: ", e);
  }
  std::string_view rest = std::string_view(path).substr(1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) co_return home;
  std::string_view base = home;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  co_return fmt::format("{}/{}", base, rest);
}

awaitable<std::vector<RemoteFileEntry>> SftpFs::list(std::string path) {
  std::string dir = co_await sftp_resolve_path(std::move(path));
  std::vector<sftp::NameEntry> names;
  const sftp::DirLimits limits{kListMaxEntries, kListMaxBytes};
  try {
    names = co_await session_->read_dir(dir, limits);
  } catch (const SftpError& e) {
    throw failure("列目录失败: ", e);
  }
  // Up to the cap's hundred thousand entries to build and sort: not on the caller's loop.
  auto building = cpu_work(std::move(names), [dir](std::vector<sftp::NameEntry>& entries) {
    return sftp::listing_entries(dir, std::move(entries));
  });
  co_return co_await std::move(building);
}

awaitable<std::string> SftpFs::read(std::string path, std::uint64_t max_bytes) {
  std::string p = co_await sftp_resolve_path(std::move(path));
  auto [h, size] = co_await open_within(*session_, p, max_bytes);
  sftp::FileReader file(session_, std::move(h), size);
  // The claimed size fills `out` in place; what comes past it (a file that
  // grew, a size the server did not tell) goes to pieces joined once at
  // the end, so no buffer doubles on its way to the limit.
  std::string out;
  out.reserve(size);
  std::vector<std::string> beyond;
  std::uint64_t total = 0;
  try {
    for (;;) {
      if (out.size() == out.capacity() && (beyond.empty() || beyond.back().size() == beyond.back().capacity())) {
        beyond.emplace_back().reserve(kReadStep);
      }
      std::string& piece = beyond.empty() ? out : beyond.back();
      const std::size_t have = piece.size();
      const std::size_t step = std::min(kReadStep, piece.capacity() - have);
      piece.resize(have + step);
      std::size_t n = co_await file.read(std::span(piece.data() + have, step));
      piece.resize(have + n);
      if (n == 0) break;
      // The limit holds for the bytes that came, not for the size the
      // server claimed.
      total += n;
      if (total > max_bytes) throw_read_limit(total, max_bytes);
    }
  } catch (const SftpError& e) {
    throw failure("读取失败: ", e);
  }
  if (beyond.empty()) co_return out;
  std::string whole;
  whole.reserve(total);
  whole += out;
  out = {};
  for (auto& piece : beyond) {
    whole += piece;
    piece = {};
  }
  co_return whole;
}

// The old content of `path` goes to backup_path(path); each step reports
// its own message, and the target itself is never touched here.
awaitable<void> SftpFs::make_backup(const std::string& path) {
  std::string bak = backup_path(path);
  sftp::Handle src_handle, dst_handle;
  try {
    src_handle = co_await session_->open_file(path, kOpenRead);
  } catch (const SftpError& e) {
    throw failure(fmt::format("备份失败（打开原文件 {}）: ", path), e);
  }
  sftp::FileReader src(session_, std::move(src_handle), 0);
  try {
    dst_handle = co_await session_->open_file(bak, kOpenReplace);
  } catch (const SftpError& e) {
    throw failure(fmt::format("备份失败（创建 {}）: ", bak), e);
  }
  sftp::FileWriter dst(session_, std::move(dst_handle), 0);
  try {
    char buf[kBackupBuffer];
    while (std::size_t n = co_await src.read(std::span(buf, sizeof buf))) co_await dst.write(std::string_view(buf, n));
  } catch (const SftpError& e) {
    throw failure(fmt::format("备份失败（拷贝到 {}）: ", bak), e);
  }
  try {
    co_await dst.flush();
    co_await dst.sync_if_offered();
    co_await dst.close();
  } catch (const SftpError& e) {
    throw failure(fmt::format("备份失败（落盘 {}）: ", bak), e);
  }
}

awaitable<void> SftpFs::write(std::string path, std::string data, bool backup) {
  std::string p = co_await sftp_resolve_path(std::move(path));
  if (backup && co_await exists(p)) co_await make_backup(p);
  sftp::Handle h;
  try {
    h = co_await session_->open_file(p, kOpenReplace);
  } catch (const SftpError& e) {
    throw failure("创建失败: ", e);
  }
  sftp::FileWriter file(session_, std::move(h), 0);
  try {
    co_await file.write(data);
    co_await file.flush();
  } catch (const SftpError& e) {
    throw failure("写入失败: ", e);
  }
  co_await file.sync_if_offered();
  try {
    co_await file.close();
  } catch (const SftpError& e) {
    throw failure("", e);
  }
}

awaitable<void> SftpFs::mkdir(std::string path) {
  std::string p = co_await sftp_resolve_path(std::move(path));
  try {
    co_await session_->mkdir(p);
  } catch (const SftpError& e) {
    throw failure("mkdir 失败: ", e);
  }
}

awaitable<void> SftpFs::rename(std::string from, std::string to) {
  std::string f = co_await sftp_resolve_path(std::move(from));
  std::string t = co_await sftp_resolve_path(std::move(to));
  try {
    co_await session_->rename(f, t);
  } catch (const SftpError& e) {
    throw failure("重命名失败: ", e);
  }
}

awaitable<void> SftpFs::remove(std::string path, bool is_dir) {
  std::string p = co_await sftp_resolve_path(std::move(path));
  try {
    if (is_dir) {
      co_await session_->rmdir(p);
    } else {
      co_await session_->remove(p);
    }
  } catch (const SftpError& e) {
    throw failure("删除失败: ", e);
  }
}

awaitable<void> SftpFs::chmod(std::string path, std::uint32_t mode) {
  std::string p = co_await sftp_resolve_path(std::move(path));
  sftp::FileAttrs attrs;
  attrs.permissions = mode;
  try {
    co_await session_->setstat(p, attrs);
  } catch (const SftpError& e) {
    throw failure("chmod 失败: ", e);
  }
}

awaitable<std::string> SftpFs::hash(std::string path, std::string algorithm) {
  // The file streams through the digest under the limit `read` would
  // apply, with read's failures; an unknown algorithm is reported after
  // the read, so a file above the limit reports the limit.
  std::string p = co_await sftp_resolve_path(std::move(path));
  auto [h, size] = co_await open_within(*session_, p, kHashLimit);
  std::optional<FileDigest> digest;
  std::exception_ptr unknown_algorithm;
  try {
    digest.emplace(parse_hash_algorithm(algorithm));
  } catch (const AppError&) {
    unknown_algorithm = std::current_exception();
  }
  sftp::FileReader file(session_, std::move(h), size);
  std::string buf(kReadStep, '\0');
  std::uint64_t total = 0;
  try {
    // One chunk digested per step: the loop this runs on is never held long.
    while (std::size_t n = co_await file.read(std::span(buf.data(), buf.size()))) {
      total += n;
      if (total > kHashLimit) throw_read_limit(total, kHashLimit);
      if (digest) digest->update(std::string_view(buf.data(), n));
    }
  } catch (const SftpError& e) {
    throw failure("读取失败: ", e);
  }
  if (unknown_algorithm) std::rethrow_exception(unknown_algorithm);
  co_return digest->finish_hex();
}

awaitable<bool> SftpFs::exists(std::string path) {
  std::string p = co_await sftp_resolve_path(std::move(path));
  try {
    co_await session_->stat(p);
  } catch (const SftpError&) {
    co_return false;
  }
  co_return true;
}

awaitable<std::uint64_t> SftpFs::size(std::string path) {
  std::string p = co_await sftp_resolve_path(std::move(path));
  try {
    co_return (co_await session_->stat(p)).size.value_or(0);
  } catch (const SftpError& e) {
    throw failure("stat 失败: ", e);
  }
}

awaitable<std::unique_ptr<RemoteReader>> SftpFs::open_read(std::string path) {
  std::string p = co_await sftp_resolve_path(std::move(path));
  sftp::Handle h;
  try {
    h = co_await session_->open_file(p, kOpenRead);
  } catch (const SftpError& e) {
    throw failure("打开失败: ", e);
  }
  std::uint64_t size = 0;
  try {
    size = (co_await session_->fstat(h)).size.value_or(0);
  } catch (const SftpError&) {
    // The reader still reads to the end; only its size is unknown.
  }
  co_return std::make_unique<SftpReader>(session_, std::move(h), size);
}

awaitable<std::unique_ptr<RemoteWriter>> SftpFs::open_write(std::string path, bool append) {
  std::string p = co_await sftp_resolve_path(std::move(path));
  if (!append) {
    sftp::Handle h;
    try {
      h = co_await session_->open_file(p, kOpenReplace);
    } catch (const SftpError& e) {
      throw failure("创建失败: ", e);
    }
    co_return std::make_unique<SftpWriter>(session_, std::move(h), 0);
  }
  sftp::Handle h;
  try {
    h = co_await session_->open_file(p, kOpenKeep);
  } catch (const SftpError& e) {
    throw failure("打开失败: ", e);
  }
  // Appending needs the file's end; without it, writing at 0 would overwrite
  // the content the caller asked to keep, so the open fails instead.
  std::optional<std::uint64_t> end;
  std::string why = "无法确定文件末尾";
  try {
    end = (co_await session_->fstat(h)).size;
  } catch (const SftpError& e) {
    why = e.what();
  }
  if (!end) {
    session_->close_detached(h);
    throw AppError(ErrorKind::Sftp, fmt::format("打开失败: {}", why));
  }
  co_return std::make_unique<SftpWriter>(session_, std::move(h), *end);
}

}  // namespace pelorix
