// The staging store: whole files moved between the browser and the server
// host over plain HTTP. An item is one directory named by its id inside an
// area of the data directory ("blobs" temporary, "files" persistent)
// holding one file; the directory tree is the whole state, so nothing here
// is shared or locked. Directories are made 0700, files 0600; lookups,
// reads and removals never follow a symbolic link.
//
// Everything here blocks on the file system and runs on the blocking pool;
// the HTTP layer (blob_transfer.cpp) streams the bytes between the socket and
// these calls, so no file is ever held whole in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/blob_request.hpp"

namespace pelorix {

inline constexpr std::string_view kBlobTempArea = "blobs";
inline constexpr std::string_view kBlobPersistArea = "files";

// A staging route's reply, kept free of the HTTP types: status 200 with a
// JSON body, 204 empty, or an error status with a plain-text message.
struct BlobReply {
  unsigned status = 200;
  std::string body;
  bool json = false;
};

// Creates an empty temporary item: 200 {id, path}, or 500.
BlobReply blob_reserve(const std::filesystem::path& data_dir, const std::string& id, std::string_view name);

// One upload being written, in place under the item's final name. Move
// only. Exactly one of finish() or fail() ends it; a BlobUpload dropped
// without either only closes its file.
class BlobUpload {
 public:
  BlobUpload(BlobUpload&& other) noexcept;
  BlobUpload& operator=(BlobUpload&&) = delete;
  ~BlobUpload();

  // Writes all of `data`; throws std::system_error.
  void write(const char* data, std::size_t size);
  std::uint64_t bytes() const { return bytes_; }
  // Closes the file: 200 {id, path, bytes}, or fail()'s reply when the
  // close reports an error.
  BlobReply finish();
  // Removes the half-made item and logs `why`: 500, its text naming the
  // cause ("暂存写入失败：磁盘已满（…）" for a full disk or quota).
  BlobReply fail(const std::error_code& why);

 private:
  friend std::variant<BlobUpload, BlobReply> blob_upload_begin(const std::filesystem::path&, const std::string&,
                                                               const BlobRequest&);
  BlobUpload(std::filesystem::path area, std::string id, std::filesystem::path file, int fd);

  std::filesystem::path area_;
  std::string id_;
  std::filesystem::path file_;
  int fd_ = -1;
  std::uint64_t bytes_ = 0;
};

// Creates the item (in "files" when `persist` is true) and opens its file;
// the reply instead when that fails (500).
std::variant<BlobUpload, BlobReply> blob_upload_begin(const std::filesystem::path& data_dir, const std::string& id,
                                                      const BlobRequest& query);

// The open file of a temporary item, read piece by piece. Move only.
class BlobSource {
 public:
  BlobSource(BlobSource&& other) noexcept;
  BlobSource& operator=(BlobSource&&) = delete;
  ~BlobSource();

  const std::string& name() const { return name_; }
  // Up to `size` bytes, 0 at the end; throws std::system_error.
  std::size_t read(char* buf, std::size_t size);

 private:
  friend std::variant<BlobSource, BlobReply> blob_download_open(const std::filesystem::path&,
                                                                const std::optional<std::string>&);
  BlobSource(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}

  std::string name_;
  int fd_ = -1;
};

// The first regular file of the temporary item `id`, opened; the reply
// instead for a bad id (400), a missing item (404), or an item that cannot
// be opened (blob_open_failure).
std::variant<BlobSource, BlobReply> blob_download_open(const std::filesystem::path& data_dir,
                                                       const std::optional<std::string>& id);

// The reply for an item whose directory or file could not be opened with
// `error` (an errno): 404 "暂存项不存在或已过期" only when it is not there
// (or a link stands in its place);
// 503 when the process is short of descriptors or memory for a moment; 500
// "暂存项不可读" otherwise (permissions, I/O).
BlobReply blob_open_failure(int error);

// Removes the temporary item `id`: 204, 400, 404 or 500.
BlobReply blob_delete(const std::filesystem::path& data_dir, const std::optional<std::string>& id);

// Items of the temporary area older than this are removed by the sweep.
inline constexpr std::chrono::seconds kBlobMaxAge{7200};

// One pass of the expiry sweep at `now`: removes every item directory of
// the temporary area whose modification time is more than kBlobMaxAge
// before `now` (other entries, and times in the future, are left alone).
// Returns how many were removed; logs when that is above 0.
std::size_t blob_sweep_pass(const std::filesystem::path& data_dir, std::chrono::system_clock::time_point now);

}  // namespace pelorix
