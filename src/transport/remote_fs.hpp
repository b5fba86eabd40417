// The target's file system, as every transport hands it out: the server
// host (LocalFs), an SSH target (SftpFs) or a Windows host (WinRmFs). Paths
// are text in the target's own syntax; file contents are bytes carried in
// std::string. Every operation may suspend and fails only by throwing
// `AppError`. Objects are shared and safe for concurrent calls.
//
// Also here: the rules every file system shares (listing order, the backup
// name, the hash algorithm names, the read-limit error), so each
// implementation applies them the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"

namespace pelorix {

// One directory entry as `RemoteFs::list` gives it.
struct RemoteFileEntry {
  std::string name;   // the entry's own name
  std::string path;   // the listed directory joined with the name
  std::string kind;   // "dir", "file", "symlink" or "other" (metadata unreadable)
  std::uint64_t size = 0;   // 0 when unknown
  std::string mode;         // permission text; empty where the file system gives none
  std::optional<std::string> owner;
  std::optional<std::string> group;
  std::int64_t mtime = 0;   // ms since the Unix epoch; 0 when unknown or before it
  std::optional<std::string> symlink_target;
};

// Wire form: {name, path, kind, size, mode, owner, group, mtime, symlinkTarget}.
json to_json(const RemoteFileEntry& e);

// A file opened for streamed reading.
class RemoteReader {
 public:
  virtual ~RemoteReader() = default;
  // Reads into `buf` from the current position; the count placed at its
  // start, 0 at the end of the file. `buf` must outlive the call.
  virtual awaitable<std::size_t> read(std::span<char> buf) = 0;
  // The file's length, taken when it was opened.
  virtual std::uint64_t size() const noexcept = 0;
};

// A file opened for streamed writing. Call `finish` once after the last
// write, then drop the writer.
class RemoteWriter {
 public:
  virtual ~RemoteWriter() = default;
  // Writes all of `data` or fails; `data` must stay valid until it returns.
  virtual awaitable<void> write(std::string_view data) = 0;
  // Flushes what is buffered; reports a deferred write error.
  virtual awaitable<void> finish() = 0;
};

class RemoteFs {
 public:
  virtual ~RemoteFs() = default;

  // The entries of a directory, sorted by `sort_listing`.
  virtual awaitable<std::vector<RemoteFileEntry>> list(std::string path) = 0;
  // The whole file; `BadParam` (read_limit_message) when larger than max_bytes.
  virtual awaitable<std::string> read(std::string path, std::uint64_t max_bytes) = 0;
  // Creates or truncates; with `backup`, an existing file is first copied to
  // `backup_path(path)`, and a failed copy leaves the file unwritten.
  virtual awaitable<void> write(std::string path, std::string data, bool backup) = 0;
  virtual awaitable<void> mkdir(std::string path) = 0;
  virtual awaitable<void> rename(std::string from, std::string to) = 0;
  // `is_dir`: the caller says the path is a directory (whether a non-empty
  // one goes with its contents differs by kind); false removes one file.
  virtual awaitable<void> remove(std::string path, bool is_dir) = 0;
  virtual awaitable<void> chmod(std::string path, std::uint32_t mode) = 0;
  // Lowercase hex digest; `algorithm` as parse_hash_algorithm takes it.
  virtual awaitable<std::string> hash(std::string path, std::string algorithm) = 0;
  virtual awaitable<bool> exists(std::string path) = 0;
  virtual awaitable<std::uint64_t> size(std::string path) = 0;
  // Whether `size` costs no more than a stat, so that a caller may weigh a
  // file before it reads it whole; false where it is a call of its own.
  virtual bool size_is_cheap() const { return false; }
  // Streams; the defaults refuse with `Unsupported`.
  virtual awaitable<std::unique_ptr<RemoteReader>> open_read(std::string path);
  virtual awaitable<std::unique_ptr<RemoteWriter>> open_write(std::string path, bool append);
};

// What one listing may take in, whatever the file system: a server can send
// entries without end. Past either limit `list` stops reading and fails
// with the text below that names it, rather than hold the server's memory.
inline constexpr std::size_t kListMaxEntries = 100'000;
inline constexpr std::size_t kListMaxBytes = 32u << 20;  // names and metadata as received
// The JSON text of one listing's reply: a name of control characters
// grows sixfold there, in its entry's name and path alike.
inline constexpr std::size_t kListReplyMaxBytes = 64u << 20;

std::string list_entries_cap_text(std::size_t max_entries);
std::string list_bytes_cap_text(std::size_t max_bytes);

// Whether a name a server listed can stand for an entry of the directory:
// "." and ".." are the directory and its parent, an empty name the
// directory itself, and a name holding "/" or NUL would build a path to
// some other file.
bool is_entry_name(std::string_view name);

// A listing's reply as JSON text: an array of to_json(entry), the very
// bytes json_dump would give, written without building the tree. Io error
// past kListReplyMaxBytes.
std::string listing_json_text(const std::vector<RemoteFileEntry>& entries);

// Directories first, then everything else; each group by name, byte by byte.
// Stable, and a symlink to a directory is not a directory.
void sort_listing(std::vector<RemoteFileEntry>& entries);

// Where `write` with backup keeps the old content.
std::string backup_path(std::string_view path);

enum class HashAlgorithm : std::uint8_t { Md5, Sha256 };

// "md5" or "sha256" in any ASCII letter case; anything else is `BadParam`
// "不支持的校验算法（md5/sha256）".
HashAlgorithm parse_hash_algorithm(std::string_view name);

// Incremental digest, for hashing a file as it streams past.
class FileDigest {
 public:
  explicit FileDigest(HashAlgorithm algorithm);
  ~FileDigest();
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;
  void update(std::string_view bytes);
  // Lowercase hex of the digest; the object is spent afterwards.
  std::string finish_hex();

 private:
  struct Ctx;
  Ctx* ctx_;
};

// Lowercase hex digest of `bytes` in one go.
std::string hex_digest(HashAlgorithm algorithm, std::string_view bytes);

// The `BadParam` thrown by `read` on a file over its limit.
[[noreturn]] void throw_read_limit(std::uint64_t file_size, std::uint64_t max_bytes);

}  // namespace pelorix
