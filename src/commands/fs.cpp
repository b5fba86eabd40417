// File commands on a session's target: the thin file-system operations, the
// streamed transfers and the archives. The rules live in the fs area; this
// file decodes, calls, shapes the replies and audits writes.
#include <algorithm>

#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "records/fs_args.hpp"
#include "fs/archives.hpp"
#include "fs/session_fs.hpp"
#include "fs/transfer.hpp"
#include "base/error.hpp"
#include "store/audit.hpp"
#include "base/base64.hpp"
#include "base/json_writer.hpp"
#include "base/reply_room.hpp"

namespace pelorix::commands {
namespace {

constexpr std::uint64_t kReadDefault = 5ull << 20;
// A read is held in memory twice and then as Base64 text; beyond this a
// single request could take the server's memory, so larger limits are cut
// to it and the read-limit error names it.
constexpr std::uint64_t kReadCap = 64ull << 20;

// The text of fs_read's result for `size` bytes read from `path`, at most:
// the Base64, the other members (a path of control characters grows
// sixfold) and room for the envelope to be wrapped in place.
std::size_t read_reply_bytes(std::uint64_t size, const std::string& path) {
  return base64_encoded_size(static_cast<std::size_t>(size)) + path.size() * 6 + 128;
}

// A crowd of large reads would each hold its file, and then its text,
// before any reply asks the reply budget for room: the room is taken for
// the file's present size first, where a stat tells it. A file that cannot
// be weighed, or is over the limit, is left to `read` to report.
awaitable<void> take_read_room(const CallRecord& call, RemoteFs& fs, const std::string& path, std::uint64_t limit) {
  if (!call.reply_room || !fs.size_is_cheap() || read_reply_bytes(limit, path) < kLargeReplyBytes) co_return;
  std::optional<std::uint64_t> size;
  try {
    auto sizing = fs.size(path);
    size = co_await std::move(sizing);  // named first (see runtime.hpp)
  } catch (const AppError&) {
  }
  if (!size || *size > limit) co_return;
  auto taking = call.reply_room->take(read_reply_bytes(*size, path));
  co_await std::move(taking);
}

// The target's file system for one of the eight thin commands.
awaitable<std::shared_ptr<RemoteFs>> fs_of(const CallRecord& call, const std::string& session_id) {
  files::require_session_id(session_id);
  co_return co_await files::session_fs(*sessions_of(call.state), session_id);
}

}  // namespace

// The reply is written as text, off the loop when long (see runtime.hpp).
awaitable<CommandResult> fs_list(const CallRecord& call, std::string session_id, std::string path) {
  auto fs = co_await fs_of(call, session_id);
  auto entries = co_await fs->list(std::move(path));
  auto writing = cpu_work(std::move(entries), [](const auto& listed) { return listing_json_text(listed); });
  co_return CommandResult::ready_text(co_await std::move(writing));
}

awaitable<CommandResult> fs_read(const CallRecord& call, std::string session_id, std::string path,
                        std::optional<std::uint64_t> max_bytes) {
  const std::uint64_t limit = std::min(max_bytes.value_or(kReadDefault), kReadCap);
  auto fs = co_await fs_of(call, session_id);
  co_await take_read_room(call, *fs, path, limit);
  std::string bytes = co_await fs->read(path, limit);
  // Up to the cap's 64 MiB to encode: off the loop when long (see runtime.hpp).
  auto encoding = cpu_work(std::move(bytes), [path = std::move(path)](std::string& content) {
    const std::size_t size = content.size();
    // {"contentBase64":…,"path":…,"size":…} with the Base64 written in
    // place and the bytes let go before the rest: one copy of the content
    // at a time besides its text.
    const std::size_t encoded = base64_encoded_size(size);
    std::string text;
    text.reserve(read_reply_bytes(size, path));
    text += "{\"contentBase64\":\"";
    const std::size_t at = text.size();
    text.resize(at + encoded);
    base64_encode_into({reinterpret_cast<const std::uint8_t*>(content.data()), size}, {text.data() + at, encoded});
    content = {};
    JsonWriter rest;
    rest.begin_object();
    rest.key("path").value(path);
    rest.key("size").value(static_cast<std::uint64_t>(size));
    rest.end_object();
    std::string tail = rest.take();
    text += "\",";
    text.append(tail, 1);  // its members, past the "{"
    return text;
  });
  co_return CommandResult::ready_text(co_await std::move(encoding));
}

awaitable<json> fs_write(const CallRecord& call, records::FsWriteArgs args) {
  files::require_session_id(args.session_id);
  // Decoded before the lookup: a bad payload is refused for any session.
  // Up to a request body's 256 MiB of text: off the loop when long (see
  // runtime.hpp), into the content's own buffer.
  auto decoding = cpu_work(std::move(args.content_base64), [](const std::string& text) {
    std::string content(base64_decoded_max(text.size()), '\0');
    try {
      content.resize(base64_decode_into(text, {reinterpret_cast<std::uint8_t*>(content.data()), content.size()}));
    } catch (const Base64Error& e) {
      throw AppError(ErrorKind::BadParam, "base64 解码失败: " + e.text);
    }
    return content;
  });
  std::string content = co_await std::move(decoding);
  const std::uint64_t size = content.size();
  auto fs = co_await files::session_fs(*sessions_of(call.state), args.session_id);
  co_await fs->write(args.path, std::move(content), args.backup.value_or(true));

  store::AuditRecord audit{"user", "write_file", args.session_id, std::nullopt,
                           json{{"path", args.path}, {"bytes", size}}, std::nullopt, std::nullopt};
  co_await store::store_record_audit(store_pool(call.state), std::move(audit));
  co_return nullptr;
}

awaitable<json> fs_mkdir(const CallRecord& call, std::string session_id, std::string path) {
  auto fs = co_await fs_of(call, session_id);
  co_await fs->mkdir(std::move(path));
  co_return nullptr;
}

awaitable<json> fs_rename(const CallRecord& call, std::string session_id, std::string from, std::string to) {
  auto fs = co_await fs_of(call, session_id);
  co_await fs->rename(std::move(from), std::move(to));
  co_return nullptr;
}

awaitable<json> fs_delete(const CallRecord& call, std::string session_id, std::string path, bool is_dir) {
  auto fs = co_await fs_of(call, session_id);
  co_await fs->remove(std::move(path), is_dir);
  co_return nullptr;
}

awaitable<json> fs_chmod(const CallRecord& call, std::string session_id, std::string path, std::uint32_t mode) {
  auto fs = co_await fs_of(call, session_id);
  co_await fs->chmod(std::move(path), mode);
  co_return nullptr;
}

awaitable<json> fs_checksum(const CallRecord& call, std::string session_id, std::string path,
                            std::optional<std::string> algo) {
  auto fs = co_await fs_of(call, session_id);
  std::string digest = co_await fs->hash(std::move(path), algo.value_or("sha256"));
  co_return digest;
}

awaitable<json> fs_upload(const CallRecord& call, std::string session_id, std::string local_path,
                          std::string remote_path, std::optional<bool> resume) {
  auto copying = files::transfer_upload(*sessions_of(call.state), call.app.emitter.get(), std::move(session_id),
                                        std::move(local_path), std::move(remote_path), resume.value_or(false));
  co_return co_await std::move(copying);
}

awaitable<json> fs_download(const CallRecord& call, std::string session_id, std::string remote_path,
                            std::string local_path) {
  auto copying = files::transfer_download(*sessions_of(call.state), call.app.emitter.get(), std::move(session_id),
                                          std::move(remote_path), std::move(local_path));
  co_return co_await std::move(copying);
}

awaitable<json> fs_pack_download(const CallRecord& call, std::string session_id, std::string remote_path,
                                 std::string local_path) {
  auto packing = files::archive_pack_download(*sessions_of(call.state), call.app.emitter.get(), std::move(session_id),
                                              std::move(remote_path), std::move(local_path));
  co_return co_await std::move(packing);
}

awaitable<json> fs_extract(const CallRecord& call, std::string session_id, std::string path) {
  co_return co_await files::archive_extract(*sessions_of(call.state), std::move(session_id), std::move(path));
}

std::vector<CommandFn> fs_commands() {
  using records::bind;
  return {
      bind<fs_list, "sessionId", "path">("fs_list", "list of RemoteFileEntry"),
      bind<fs_read, "sessionId", "path", "maxBytes">("fs_read", "JSON value"),
      bind<fs_write, "args">("fs_write", "null"),
      bind<fs_mkdir, "sessionId", "path">("fs_mkdir", "null"),
      bind<fs_rename, "sessionId", "from", "to">("fs_rename", "null"),
      bind<fs_delete, "sessionId", "path", "isDir">("fs_delete", "null"),
      bind<fs_chmod, "sessionId", "path", "mode">("fs_chmod", "null"),
      bind<fs_checksum, "sessionId", "path", "algo">("fs_checksum", "text"),
      bind<fs_upload, "sessionId", "localPath", "remotePath", "resume">("fs_upload", "null"),
      bind<fs_download, "sessionId", "remotePath", "localPath">("fs_download", "null"),
      bind<fs_pack_download, "sessionId", "remotePath", "localPath">("fs_pack_download", "null"),
      bind<fs_extract, "sessionId", "path">("fs_extract", "text"),
  };
}

}  // namespace pelorix::commands
