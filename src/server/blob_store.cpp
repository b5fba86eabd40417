#include "server/blob_store.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "server/blob_names.hpp"
#include "base/file_tree.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"

namespace pelorix {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "blob";

BlobReply text_reply(unsigned status, std::string text) { return BlobReply{status, std::move(text), false}; }

BlobReply item_reply(const std::string& id, const fs::path& file, std::optional<std::uint64_t> bytes) {
  json data = {{"id", id}, {"path", utf8_lossy(file.string())}};
  if (bytes) data["bytes"] = *bytes;
  return BlobReply{200, json_dump(json{{"ok", true}, {"data", std::move(data)}}), true};
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// A crowd repeats a staging failure at will (no descriptor left, a full
// disk): a line per failure and reason once a minute at most, with `where`
// it happened when given.
void log_staging_failure(std::string_view message, std::string_view error, std::optional<LogField> where = {}) {
  const std::string cause = std::string(message) + " " + std::string(error);
  if (where) {
    log_warn_limited(kTarget, cause, message, {*where, {"error", error}});
  } else {
    log_warn_limited(kTarget, cause, message, {{"error", error}});
  }
}

// Removes an item directory; what this leaves behind the sweep or nobody
// removes, so its outcome is not reported.
void remove_item(const fs::path& area, const std::string& id) {
  int fd = open_directory(area, false);
  if (fd < 0) return;
  remove_tree_at(fd, id.c_str());
  close(fd);
}

// The area and a fresh item directory inside it, or the reply of a
// directory that cannot be made (logged). The item's own mkdir must
// succeed: an id is never reused, so an existing entry is not ours.
std::optional<BlobReply> make_item_dir(const fs::path& area, const std::string& id) {
  fs::path dir = area / id;
  std::string why;
  try {
    create_private_directories(area);
    if (mkdir(dir.c_str(), 0700) != 0) why = errno_text(errno);
  } catch (const fs::filesystem_error& e) {
    why = e.code().message();
  }
  if (why.empty()) return std::nullopt;
  log_staging_failure("暂存目录创建失败", why, LogField("dir", dir.string()));
  return text_reply(500, "暂存目录不可用");
}

struct ItemFile {
  fs::path path;
  int fd = -1;
};

// A fresh item holding the new, empty file of the sanitised `name`, open
// for writing; or the reply of a failure, with the half-made item removed
// and the failure logged under `failure`, which is also the reply's text.
std::variant<ItemFile, BlobReply> create_item(const fs::path& area, const std::string& id, std::string_view name,
                                              std::string_view failure) {
  if (auto refused = make_item_dir(area, id)) return *refused;
  fs::path file = area / id / sanitize_blob_name(name);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string why = errno_text(errno);
    remove_item(area, id);
    log_staging_failure(failure, why);
    return text_reply(500, std::string(failure));
  }
  return ItemFile{std::move(file), fd};
}

std::optional<std::string> checked_id(const std::optional<std::string>& id) {
  if (!id || !is_valid_blob_id(*id)) return std::nullopt;
  return *id;
}

const BlobReply kBadId{400, "id 非法", false};
const BlobReply kGone{404, "暂存项不存在或已过期", false};

}  // namespace

BlobReply blob_reserve(const fs::path& data_dir, const std::string& id, std::string_view name) {
  auto created = create_item(data_dir / kBlobTempArea, id, name, "预留失败");
  auto* item = std::get_if<ItemFile>(&created);
  if (!item) return std::get<BlobReply>(std::move(created));
  close(item->fd);
  return item_reply(id, item->path, std::nullopt);
}

BlobUpload::BlobUpload(fs::path area, std::string id, fs::path file, int fd)
    : area_(std::move(area)), id_(std::move(id)), file_(std::move(file)), fd_(fd) {}

BlobUpload::BlobUpload(BlobUpload&& other) noexcept
    : area_(std::move(other.area_)),
      id_(std::move(other.id_)),
      file_(std::move(other.file_)),
      fd_(std::exchange(other.fd_, -1)),
      bytes_(other.bytes_) {}

BlobUpload::~BlobUpload() {
  if (fd_ >= 0) close(fd_);
}

void BlobUpload::write(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    bytes_ += static_cast<std::uint64_t>(n);
  }
}

BlobReply BlobUpload::finish() {
  int r = close(std::exchange(fd_, -1));
  if (r != 0) return fail(std::error_code(errno, std::generic_category()));
  log_debug(kTarget, "已暂存", {{"bytes", bytes_}});
  return item_reply(id_, file_, bytes_);
}

BlobReply BlobUpload::fail(const std::error_code& why) {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
  remove_item(area_, id_);
  const std::string text = why.message();
  log_staging_failure("暂存写入失败", text);
  const bool full = why == std::errc::no_space_on_device || why == std::error_code(EDQUOT, std::generic_category());
  return text_reply(500, full ? "暂存写入失败：磁盘已满（" + text + "）" : "暂存写入失败：" + text);
}

std::variant<BlobUpload, BlobReply> blob_upload_begin(const fs::path& data_dir, const std::string& id,
                                                      const BlobRequest& query) {
  fs::path area = data_dir / (query.persist.value_or(false) ? kBlobPersistArea : kBlobTempArea);
  auto created = create_item(area, id, query.name.value_or(""), "暂存写入失败");
  auto* item = std::get_if<ItemFile>(&created);
  if (!item) return std::get<BlobReply>(std::move(created));
  return BlobUpload(std::move(area), id, std::move(item->path), item->fd);
}

BlobSource::BlobSource(BlobSource&& other) noexcept
    : name_(std::move(other.name_)), fd_(std::exchange(other.fd_, -1)) {}

BlobSource::~BlobSource() {
  if (fd_ >= 0) close(fd_);
}

std::size_t BlobSource::read(char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
  }
}

BlobReply blob_open_failure(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP: return kGone;  // a link stands where an item would: no item
    case EMFILE:
    case ENFILE:
    case ENOMEM: return BlobReply{503, "服务端暂时无法打开暂存项（文件描述符或内存不足），请稍后重试", false};
    default: return BlobReply{500, "暂存项不可读", false};
  }
}

std::variant<BlobSource, BlobReply> blob_download_open(const fs::path& data_dir, const std::optional<std::string>& id) {
  auto valid = checked_id(id);
  if (!valid) return kBadId;
  fs::path dir = data_dir / kBlobTempArea / *valid;
  // Only an item that is not there is gone: one that cannot be opened now
  // (no descriptor left, no permission) is told so, and logged.
  auto failed = [&](const fs::path& what, int error) {
    BlobReply reply = blob_open_failure(error);
    if (reply.status != 404) log_staging_failure("暂存读取失败", errno_text(error), LogField("path", what.string()));
    return reply;
  };
  int dir_fd = open_directory(dir, true);
  if (dir_fd < 0) return failed(dir, errno);
  DIR* listing = fdopendir(dir_fd);
  if (!listing) {
    const int e = errno;
    close(dir_fd);
    return failed(dir, e);
  }
  std::optional<std::string> found;
  while (!found) {
    dirent* entry = readdir(listing);
    if (!entry) break;  // the end, or a listing that broke off: either way nothing found
    struct stat st {};
    if (fstatat(dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      found = entry->d_name;
  }
  if (!found) {
    closedir(listing);
    return kGone;
  }
  int fd = openat(dirfd(listing), found->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int e = errno;
  closedir(listing);
  if (fd < 0) return failed(dir / *found, e);
  return BlobSource(found->empty() ? std::string("download.bin") : *found, fd);
}

BlobReply blob_delete(const fs::path& data_dir, const std::optional<std::string>& id) {
  auto valid = checked_id(id);
  if (!valid) return kBadId;
  fs::path area = data_dir / kBlobTempArea;
  int area_fd = open_directory(area, false);
  if (area_fd < 0) return errno == ENOENT ? kGone : text_reply(500, "删除失败");
  int r = remove_tree_at(area_fd, valid->c_str());
  close(area_fd);
  if (r == 0) return BlobReply{204, {}, false};
  if (r == ENOENT) return kGone;
  log_staging_failure("暂存删除失败", errno_text(r), LogField("dir", (area / *valid).string()));
  return text_reply(500, "删除失败");
}

std::size_t blob_sweep_pass(const fs::path& data_dir, std::chrono::system_clock::time_point now) {
  int area_fd = open_directory(data_dir / kBlobTempArea, false);
  if (area_fd < 0) return 0;
  DIR* listing = fdopendir(area_fd);
  if (!listing) {
    close(area_fd);
    return 0;
  }
  std::size_t removed = 0;
  while (dirent* entry = readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st {};
    if (fstatat(dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > now || now - mtime <= kBlobMaxAge) continue;
    if (remove_tree_at(dirfd(listing), entry->d_name) == 0) ++removed;
  }
  closedir(listing);
  if (removed > 0) log_info(kTarget, "已清理过期暂存项", {{"removed", removed}});
  return removed;
}

}  // namespace pelorix
