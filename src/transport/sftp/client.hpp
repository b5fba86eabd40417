// SftpClient: one SFTP version 3 session over a ByteStream. Any number of
// requests may be outstanding; replies are matched by request id, and each
// request fails on its own when no reply comes within the time-out. All
// stream work runs on the session's strand, so callers may be on any
// thread of the io_context. The OpenSSH fsync and limits extensions are
// used when the server offers them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/runtime.hpp"
#include "transport/sftp/byte_stream.hpp"
#include "transport/sftp/sftp_error.hpp"
#include "transport/sftp/wire.hpp"

namespace pelorix::sftp {

struct SftpOptions {
  std::chrono::milliseconds request_timeout{10'000};
};

// The server's limits (limits@openssh.com); 0 means the server named none.
struct ServerLimits {
  std::uint64_t max_packet = 0;
  std::uint64_t max_read = 0;
  std::uint64_t max_write = 0;
  std::uint64_t max_open_handles = 0;
};

// How much of a directory one listing takes in.
struct DirLimits {
  std::size_t max_entries;
  std::size_t max_bytes;
};

// A server reply: its type and the body after the request id.
struct Reply {
  PacketType type{};
  std::string body;
};

namespace detail {
struct Core;
struct Slot;
}  // namespace detail

// A request that has been sent and whose reply is awaited later; this is
// how pipelined transfers keep several requests in flight. Dropping it
// without awaiting is allowed: the reply is then discarded.
class PendingReply {
 public:
  PendingReply() = default;
  explicit PendingReply(std::shared_ptr<detail::Slot> slot) : slot_(std::move(slot)) {}
  // The reply, or the request's failure (time-out, closed session). Await once.
  awaitable<Reply> get();

 private:
  std::shared_ptr<detail::Slot> slot_;
};

using Handle = std::string;

class SftpClient {
 public:
  // Runs the version handshake on `stream` (bounded by the request
  // time-out), then asks for the server's limits when offered. Throws
  // SftpError when the server does not speak version 3 or does not answer.
  static awaitable<std::shared_ptr<SftpClient>> open(std::shared_ptr<ByteStream> stream, SftpOptions options = {});
  // Closes the stream; outstanding requests fail with FailureKind::Closed.
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // Extensions offered by the server: name → version data.
  const std::map<std::string, std::string>& extensions() const;
  bool has_extension(std::string_view name, std::string_view version) const;
  const ServerLimits& limits() const;
  // Largest data size of one READ / WRITE request, within the server's limits.
  std::uint32_t read_chunk() const;
  std::uint32_t write_chunk() const;
  // False once the stream has ended.
  bool is_open() const;

  // Each operation sends one request (read_dir: several) and throws
  // SftpError on a failure status, a time-out or a closed session.
  awaitable<std::string> realpath(std::string_view path);  // first name of the reply
  awaitable<FileAttrs> stat(std::string_view path);
  awaitable<FileAttrs> lstat(std::string_view path);
  awaitable<FileAttrs> fstat(const Handle& h);
  awaitable<Handle> open_file(std::string_view path, std::uint32_t flags, const FileAttrs& attrs = {});
  awaitable<void> close(const Handle& h);
  // Bytes at `offset`, at most `length` (the server may send fewer);
  // nullopt at the end of the file.
  awaitable<std::optional<std::string>> read(const Handle& h, std::uint64_t offset, std::uint32_t length);
  awaitable<void> write(const Handle& h, std::uint64_t offset, std::string_view data);
  // Opens, reads every entry of, and closes the directory. A server can
  // send entries without end, so the listing stops past `limits` (entries,
  // or bytes of the server's replies) with SftpError TooLarge naming the
  // limit; the handle is closed then too.
  awaitable<std::vector<NameEntry>> read_dir(std::string_view path, DirLimits limits);
  awaitable<void> mkdir(std::string_view path, const FileAttrs& attrs = {});
  awaitable<void> rmdir(std::string_view path);
  awaitable<void> remove(std::string_view path);
  awaitable<void> rename(std::string_view from, std::string_view to);
  awaitable<void> setstat(std::string_view path, const FileAttrs& attrs);
  // fsync@openssh.com; throws Status/OpUnsupported when not offered.
  awaitable<void> fsync(const Handle& h);

  // Pipelining: send now, await the reply later.
  PendingReply start_read(const Handle& h, std::uint64_t offset, std::uint32_t length);
  PendingReply start_write(const Handle& h, std::uint64_t offset, std::string_view data);
  // Sends CLOSE and does not wait (for destructors).
  void close_detached(const Handle& h);

  // Reply decoders shared with the pipelined streams; each throws SftpError
  // when the reply is a failure status or of an unexpected type.
  static void expect_ok(const Reply& r);
  static std::optional<std::string> expect_data(const Reply& r);

 private:
  explicit SftpClient(std::shared_ptr<detail::Core> core);
  // Gives `packet` the next request id and queues it for the writer.
  PendingReply start(PacketBuilder&& packet);
  awaitable<Reply> call(PacketBuilder packet);
  // call() for a request that carries one path or handle.
  awaitable<Reply> call_on(PacketType type, std::string_view path);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace pelorix::sftp
