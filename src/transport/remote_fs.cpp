// Shared rules of every RemoteFs: the entry wire form, listing order, the
// backup name, hash algorithms and digests, and the stream defaults.
#include "transport/remote_fs.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/ascii.hpp"
#include "base/error.hpp"
#include "base/json_writer.hpp"

namespace pelorix {

json to_json(const RemoteFileEntry& e) {
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  return json{{"name", e.name},   {"path", e.path},   {"kind", e.kind},
              {"size", e.size},   {"mode", e.mode},   {"owner", opt(e.owner)},
              {"group", opt(e.group)}, {"mtime", e.mtime}, {"symlinkTarget", opt(e.symlink_target)}};
}

std::string list_entries_cap_text(std::size_t max_entries) {
  return fmt::format("目录条目超过上限（{} 个），已停止读取", max_entries);
}

std::string list_bytes_cap_text(std::size_t max_bytes) {
  return fmt::format("目录数据超过上限（{} MiB），已停止读取", max_bytes >> 20);
}

bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string listing_json_text(const std::vector<RemoteFileEntry>& entries) {
  // Keys in byte order, as a tree's object would hold them; a little room
  // past the text for the reply's envelope.
  JsonWriter w;
  std::size_t guess = 64;
  for (const auto& e : entries) guess += 150 + e.name.size() + e.path.size();
  w.reserve(std::min(guess, kListReplyMaxBytes) + 64);
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("group").value(e.group);
    w.key("kind").value(e.kind);
    w.key("mode").value(e.mode);
    w.key("mtime").value(e.mtime);
    w.key("name").value(e.name);
    w.key("owner").value(e.owner);
    w.key("path").value(e.path);
    w.key("size").value(e.size);
    w.key("symlinkTarget").value(e.symlink_target);
    w.end_object();
    if (w.size() > kListReplyMaxBytes) {
      throw AppError(ErrorKind::Io, fmt::format("目录列表超过上限（{} MiB）", kListReplyMaxBytes >> 20));
    }
  }
  w.end_array();
  return w.take();
}

awaitable<std::unique_ptr<RemoteReader>> RemoteFs::open_read(std::string) {
  throw AppError(ErrorKind::Unsupported, "该文件系统不支持流式读取");
  co_return nullptr;
}

awaitable<std::unique_ptr<RemoteWriter>> RemoteFs::open_write(std::string, bool) {
  throw AppError(ErrorKind::Unsupported, "该文件系统不支持流式写入");
  co_return nullptr;
}

void sort_listing(std::vector<RemoteFileEntry>& entries) {
  // std::string's operator< compares as unsigned bytes, which is the order wanted.
  std::stable_sort(entries.begin(), entries.end(), [](const RemoteFileEntry& a, const RemoteFileEntry& b) {
    bool ad = a.kind == "dir", bd = b.kind == "dir";
    if (ad != bd) return ad;
    return a.name < b.name;
  });
}

std::string backup_path(std::string_view path) { return fmt::format("{}.pelorix-bak", path); }

HashAlgorithm parse_hash_algorithm(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "md5") return HashAlgorithm::Md5;
  if (lower == "sha256") return HashAlgorithm::Sha256;
  throw AppError(ErrorKind::BadParam, "不支持的校验算法（md5/sha256）");
}

namespace {

// OpenSSL's exit-time cleanup runs before the static thread pools join
// their threads, and orphans the error state of a pool thread that first
// used OpenSSL (LeakSanitizer reports it). Initialised at start-up, before
// any other use, without that cleanup, each thread's state is freed when
// the thread exits instead.
[[maybe_unused]] const bool kOpenSslInitialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

struct FileDigest::Ctx {
  EVP_MD_CTX* md = nullptr;
};

FileDigest::FileDigest(HashAlgorithm algorithm) : ctx_(new Ctx) {
  ctx_->md = EVP_MD_CTX_new();
  const EVP_MD* type = algorithm == HashAlgorithm::Md5 ? EVP_md5() : EVP_sha256();
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, type, nullptr) != 1) {
    EVP_MD_CTX_free(ctx_->md);
    delete ctx_;
    throw_internal("digest init failed");
  }
}

FileDigest::~FileDigest() {
  EVP_MD_CTX_free(ctx_->md);
  delete ctx_;
}

void FileDigest::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

std::string FileDigest::finish_hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, out, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 0xF]);
  }
  return hex;
}

std::string hex_digest(HashAlgorithm algorithm, std::string_view bytes) {
  FileDigest d(algorithm);
  d.update(bytes);
  return d.finish_hex();
}

void throw_read_limit(std::uint64_t file_size, std::uint64_t max_bytes) {
  throw AppError(ErrorKind::BadParam, fmt::format("文件超过读取上限（{} > {} 字节）", file_size, max_bytes));
}

}  // namespace pelorix
