// The SFTP session machinery: a writer loop that drains the outbox, a
// reader loop that matches replies to waiting requests by id, and a sweeper
// that fails requests past their deadline. The three loops run on the
// session's strand and share only `Core`, whose mutable request state sits
// behind one short mutex (never held across a suspension).
#include "transport/sftp/client.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "transport/remote_fs.hpp"

namespace pelorix::sftp {
namespace {

using Clock = std::chrono::steady_clock;

// A packet longer than this is treated as a broken stream: our own requests
// never ask for more than kMaxChunk bytes, and the bound keeps a hostile
// length prefix from allocating gigabytes.
constexpr std::uint32_t kMaxIncoming = 4u << 20;
constexpr std::uint32_t kMaxChunk = 256u << 10;
// Without the limits extension every v3 server must take 32 KiB of data.
constexpr std::uint32_t kDefaultChunk = 32u << 10;
// The packet every v3 server must take when it names no limit, length
// prefix included. A server ends the whole session on a longer one (a long
// path, say), so such a request fails alone before it is sent.
constexpr std::uint64_t kDefaultMaxRequest = 34000;
// Room for the header, handle and offset of a WRITE within max_packet.
constexpr std::uint32_t kWriteOverhead = 1024;
constexpr std::size_t kWriteBatch = 512u << 10;

std::string timeout_text(std::chrono::milliseconds t) {
  if (t.count() % 1000 == 0) return fmt::format("SFTP 请求超时（{}s）", t.count() / 1000);
  return fmt::format("SFTP 请求超时（{}ms）", t.count());
}

SftpError unexpected_reply(PacketType type) {
  return SftpError(FailureKind::Protocol,
                   fmt::format("意外的 SFTP 回复类型 {}", static_cast<unsigned>(type)), StatusCode::BadMessage);
}

// Throws the failure a STATUS reply carries; returns for STATUS OK.
void throw_unless_ok_status(const Reply& r) {
  PacketParser p(r.body);
  auto code = static_cast<StatusCode>(p.u32());
  if (code == StatusCode::Ok) return;
  std::string_view msg = p.empty() ? std::string_view{} : p.str();
  throw status_error(code, msg);
}

// A waiting coroutine's completion handler, type-erased; `deliver` resumes
// it on its own executor, never inline on the thread that completes it.
class ReplyHandler {
 public:
  ReplyHandler() = default;
  template <class H>
  explicit ReplyHandler(H h) : impl_(std::make_unique<Impl<H>>(std::move(h))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  void deliver(std::exception_ptr ep, Reply r) && {
    auto impl = std::move(impl_);
    impl->deliver(std::move(ep), std::move(r));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void deliver(std::exception_ptr ep, Reply r) = 0;
  };
  template <class H>
  struct Impl : Base {
    explicit Impl(H h) : handler(std::move(h)) {}
    void deliver(std::exception_ptr ep, Reply r) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler), ep = std::move(ep), r = std::move(r)]() mutable {
        std::move(h)(std::move(ep), std::move(r));
      });
    }
    H handler;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace

namespace detail {

// One request's meeting point between the reader loop and the waiter. The
// first result wins (a reply, a time-out or the session's end); later ones
// are dropped.
struct Slot {
  std::mutex m;
  bool finished = false;
  std::exception_ptr error;
  Reply reply;
  ReplyHandler handler;
  Clock::time_point deadline;

  void complete(std::exception_ptr ep, Reply r) {
    ReplyHandler h;
    {
      std::lock_guard lk(m);
      if (finished) return;
      finished = true;
      if (!handler) {
        error = std::move(ep);
        reply = std::move(r);
        return;
      }
      h = std::move(handler);
    }
    std::move(h).deliver(std::move(ep), std::move(r));
  }
};

struct Core : std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor ex, std::shared_ptr<ByteStream> s, SftpOptions o)
      : strand(asio::make_strand(ex)), stream(std::move(s)), options(o), outbox_ready(strand, 1), sweep_timer(strand),
        handshake_timer(strand) {}

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<ByteStream> stream;
  SftpOptions options;

  std::mutex m;  // guards the fields up to `closed_reason`
  std::unordered_map<std::uint32_t, std::shared_ptr<Slot>> pending;
  std::uint32_t next_id = 1;
  std::vector<std::string> outbox;
  bool wake_sent = false;  // outbox_ready holds a wake-up the writer has not taken
  bool closed = false;
  std::string closed_reason;

  // Wakes the writer loop from any thread with one hand-off; a post to the
  // strand that then cancels a timer took two.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> outbox_ready;
  // Touched on the strand only.
  asio::steady_timer sweep_timer, handshake_timer;
  bool handshake_done = false;
  bool handshake_timed_out = false;
  std::string leftover;  // bytes read past the VERSION packet

  // Written during open, read-only afterwards.
  std::map<std::string, std::string> extensions;
  ServerLimits limits;
  std::atomic<bool> open{true};

  // The longest request the server takes, length prefix included; its
  // limit counts the bytes after the prefix.
  std::uint64_t max_request() const { return limits.max_packet ? limits.max_packet + 4 : kDefaultMaxRequest; }

  PendingReply start(PacketBuilder&& packet) {
    auto slot = std::make_shared<Slot>();
    if (packet.size() > max_request()) {
      slot->complete(std::make_exception_ptr(SftpError(
                         FailureKind::TooLarge, fmt::format("SFTP 请求过大（{} 字节，服务器上限 {} 字节）",
                                                            packet.size(), max_request()))),
                     {});
      return PendingReply(slot);
    }
    bool post_wake = false;
    bool was_closed = false;
    {
      std::lock_guard lk(m);
      was_closed = closed;
      if (!closed) {
        std::uint32_t id = next_id++;
        while (pending.contains(id)) id = next_id++;
        slot->deadline = Clock::now() + options.request_timeout;
        pending.emplace(id, slot);
        outbox.push_back(std::move(packet).finish(id));
        post_wake = !wake_sent;
        wake_sent = true;
      }
    }
    if (was_closed) slot->complete(closed_error(), {});
    if (post_wake) outbox_ready.try_send(boost::system::error_code{});
    return PendingReply(slot);
  }

  std::exception_ptr closed_error() {
    std::lock_guard lk(m);
    return std::make_exception_ptr(
        SftpError(FailureKind::Closed, closed_reason.empty() ? "SFTP 会话已关闭" : closed_reason));
  }

  // Ends the session: every outstanding request fails with `reason`. Runs on the strand.
  void shutdown(std::string reason) {
    assert(strand.running_in_this_thread());
    std::unordered_map<std::uint32_t, std::shared_ptr<Slot>> failed;
    {
      std::lock_guard lk(m);
      if (!closed) {
        closed = true;
        closed_reason = std::move(reason);
      }
      failed.swap(pending);
      outbox.clear();
    }
    open.store(false);
    // One exception object per waiter: the waiters resume on different threads.
    for (auto& [id, slot] : failed) slot->complete(closed_error(), {});
    stream->close();
    outbox_ready.try_send(boost::system::error_code{});
    sweep_timer.cancel();
    handshake_timer.cancel();
  }

  awaitable<void> writer_loop() {
    assert(strand.running_in_this_thread());
    auto self = shared_from_this();
    for (;;) {
      std::vector<std::string> batch;
      {
        std::lock_guard lk(m);
        if (closed) co_return;
        batch.swap(outbox);
        wake_sent = false;
      }
      if (batch.empty()) {
        boost::system::error_code ec;
        co_await outbox_ready.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      std::string failure;
      try {
        // Small packets go out together: one stream write per batch, not per request.
        std::string joined;
        for (auto& pkt : batch) {
          if (joined.size() + pkt.size() > kWriteBatch && !joined.empty()) {
            co_await write_bytes(joined);
            joined.clear();
          }
          if (pkt.size() >= kWriteBatch) {
            co_await write_bytes(pkt);
          } else {
            joined.append(pkt);
          }
        }
        if (!joined.empty()) co_await write_bytes(joined);
      } catch (const std::exception& e) {
        failure = fmt::format("SFTP 连接写入失败: {}", e.what());
      }
      if (!failure.empty()) {
        shutdown(std::move(failure));
        co_return;
      }
    }
  }

  awaitable<void> write_bytes(const std::string& bytes) {
    co_await stream->write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  // Appends stream bytes to `acc`; false at the end of the stream.
  awaitable<bool> read_more(std::string& acc) {
    std::uint8_t buf[64 * 1024];
    std::size_t n = co_await stream->read_some(std::span(buf, sizeof buf));
    if (n == 0) co_return false;
    acc.append(reinterpret_cast<const char*>(buf), n);
    co_return true;
  }

  // The length of the packet at the start of `acc`, if it is complete.
  static std::optional<std::uint32_t> complete_packet(std::string_view acc) {
    if (acc.size() < 4) return std::nullopt;
    PacketParser p(acc.substr(0, 4));
    std::uint32_t len = p.u32();
    if (len == 0 || len > kMaxIncoming) throw SftpError(FailureKind::Protocol, "SFTP 报文长度无效");
    if (acc.size() - 4 < len) return std::nullopt;
    return len;
  }

  awaitable<void> reader_loop() {
    assert(strand.running_in_this_thread());
    auto self = shared_from_this();
    std::string acc = std::move(leftover);
    std::string failure;
    try {
      for (;;) {
        std::size_t used = 0;
        while (auto len = complete_packet(std::string_view(acc).substr(used))) {
          dispatch(std::string_view(acc).substr(used + 4, *len));
          used += 4 + *len;
        }
        acc.erase(0, used);
        if (!co_await read_more(acc)) {
          failure = "SFTP 会话已关闭";
          break;
        }
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    shutdown(std::move(failure));
  }

  void dispatch(std::string_view packet) {
    PacketParser p(packet);
    auto type = static_cast<PacketType>(p.u8());
    if (type == PacketType::Version) throw SftpError(FailureKind::Protocol, "SFTP 重复的版本报文");
    std::uint32_t id = p.u32();
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lk(m);
      auto it = pending.find(id);
      if (it == pending.end()) return;  // timed out already, or never ours
      slot = std::move(it->second);
      pending.erase(it);
    }
    slot->complete(nullptr, Reply{type, std::string(p.rest())});
  }

  awaitable<void> sweeper_loop() {
    assert(strand.running_in_this_thread());
    auto self = shared_from_this();
    auto interval = std::clamp<std::chrono::milliseconds>(options.request_timeout / 10, std::chrono::milliseconds(10),
                                                          std::chrono::milliseconds(500));
    for (;;) {
      boost::system::error_code ec;
      sweep_timer.expires_after(interval);
      co_await sweep_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::vector<std::shared_ptr<Slot>> expired;
      {
        std::lock_guard lk(m);
        if (closed) co_return;
        auto now = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
          if (it->second->deadline <= now) {
            expired.push_back(std::move(it->second));
            it = pending.erase(it);
          } else {
            ++it;
          }
        }
      }
      if (expired.empty()) continue;
      for (auto& slot : expired) {
        slot->complete(std::make_exception_ptr(SftpError(FailureKind::Timeout, timeout_text(options.request_timeout))), {});
      }
    }
  }

  // Sends INIT, reads VERSION and notes the extensions. A watchdog closes
  // the stream when the server stays silent past the request time-out.
  awaitable<void> handshake() {
    assert(strand.running_in_this_thread());
    auto self = shared_from_this();
    asio::co_spawn(strand, handshake_watchdog(), asio::detached);
    std::string failure;
    try {
      PacketBuilder init(PacketType::Init);
      init.u32(kProtocolVersion);
      auto hello = std::move(init).finish();
      co_await write_bytes(std::move(hello));
      std::string acc;
      std::optional<std::uint32_t> len;
      while (!(len = complete_packet(acc))) {
        if (!co_await read_more(acc)) throw SftpError(FailureKind::Closed, "SFTP 会话已关闭");
      }
      PacketParser p(std::string_view(acc).substr(4, *len));
      auto type = static_cast<PacketType>(p.u8());
      if (type != PacketType::Version) throw SftpError(FailureKind::Protocol, "SFTP 服务器未返回版本报文");
      std::uint32_t version = p.u32();
      if (version != kProtocolVersion) {
        throw SftpError(FailureKind::Protocol, fmt::format("SFTP 服务器协议版本 {} 不受支持", version));
      }
      while (!p.empty()) {
        std::string name(p.str());
        extensions[name] = std::string(p.str());
      }
      leftover = acc.substr(4 + *len);
    } catch (const std::exception& e) {
      failure = handshake_timed_out ? "SFTP 握手超时" : e.what();
    }
    handshake_done = true;
    handshake_timer.cancel();
    if (!failure.empty()) {
      bool timed_out = handshake_timed_out;
      shutdown(failure);
      throw SftpError(timed_out ? FailureKind::Timeout : FailureKind::Protocol, failure);
    }
  }

  awaitable<void> handshake_watchdog() {
    assert(strand.running_in_this_thread());
    auto self = shared_from_this();
    if (handshake_done) co_return;  // it finished before this coroutine started
    boost::system::error_code ec;
    handshake_timer.expires_after(options.request_timeout);
    co_await handshake_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!handshake_done && !ec) {
      handshake_timed_out = true;
      stream->close();
    }
  }
};

}  // namespace detail

// Not a coroutine on purpose, so the initiation holding the slot is never a
// temporary inside a co_await (see runtime.hpp on GCC 12 and co_await).
awaitable<Reply> PendingReply::get() {
  auto slot = std::move(slot_);
  if (!slot) throw SftpError(FailureKind::Closed, "SFTP 会话已关闭");
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Reply)>(
      [slot](auto handler) {
        std::unique_lock lk(slot->m);
        if (!slot->finished) {
          slot->handler = ReplyHandler(std::move(handler));
          return;
        }
        auto ep = std::move(slot->error);
        Reply r = std::move(slot->reply);
        lk.unlock();
        ReplyHandler(std::move(handler)).deliver(std::move(ep), std::move(r));
      },
      asio::use_awaitable);
}

SftpClient::SftpClient(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

SftpClient::~SftpClient() {
  asio::post(core_->strand, [core = core_] { core->shutdown("SFTP 会话已关闭"); });
}

awaitable<std::shared_ptr<SftpClient>> SftpClient::open(std::shared_ptr<ByteStream> stream, SftpOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<detail::Core>(ex, std::move(stream), options);
  co_await asio::co_spawn(core->strand, core->handshake(), asio::use_awaitable);
  asio::co_spawn(core->strand, core->reader_loop(), asio::detached);
  asio::co_spawn(core->strand, core->writer_loop(), asio::detached);
  asio::co_spawn(core->strand, core->sweeper_loop(), asio::detached);
  std::shared_ptr<SftpClient> client(new SftpClient(core));
  if (client->has_extension("limits@openssh.com", "1")) {
    try {
      PacketBuilder req(PacketType::Extended);
      req.str("limits@openssh.com");
      Reply r = co_await client->call(std::move(req));
      if (r.type == PacketType::ExtendedReply) {
        PacketParser p(r.body);
        core->limits.max_packet = p.u64();
        core->limits.max_read = p.u64();
        core->limits.max_write = p.u64();
        core->limits.max_open_handles = p.u64();
      }
    } catch (const SftpError&) {
      // Without limits the conservative chunk sizes apply.
    }
  }
  co_return client;
}

const std::map<std::string, std::string>& SftpClient::extensions() const { return core_->extensions; }

bool SftpClient::has_extension(std::string_view name, std::string_view version) const {
  auto it = core_->extensions.find(std::string(name));
  return it != core_->extensions.end() && it->second == version;
}

const ServerLimits& SftpClient::limits() const { return core_->limits; }

std::uint32_t SftpClient::read_chunk() const {
  const auto& l = core_->limits;
  std::uint64_t chunk = l.max_read ? l.max_read : kDefaultChunk;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, kMaxChunk));
}

std::uint32_t SftpClient::write_chunk() const {
  const auto& l = core_->limits;
  std::uint64_t chunk = l.max_write ? l.max_write : kDefaultChunk;
  if (l.max_packet > 2 * kWriteOverhead) chunk = std::min<std::uint64_t>(chunk, l.max_packet - kWriteOverhead);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, kMaxChunk));
}

bool SftpClient::is_open() const { return core_->open.load(); }

PendingReply SftpClient::start(PacketBuilder&& packet) { return core_->start(std::move(packet)); }

awaitable<Reply> SftpClient::call(PacketBuilder packet) {
  auto pending = start(std::move(packet));
  co_return co_await pending.get();
}

void SftpClient::expect_ok(const Reply& r) {
  if (r.type != PacketType::Status) throw unexpected_reply(r.type);
  throw_unless_ok_status(r);
}

std::optional<std::string> SftpClient::expect_data(const Reply& r) {
  if (r.type == PacketType::Data) {
    PacketParser p(r.body);
    return std::string(p.str());
  }
  if (r.type == PacketType::Status) {
    PacketParser p(r.body);
    if (static_cast<StatusCode>(p.u32()) == StatusCode::Eof) return std::nullopt;
    throw_unless_ok_status(r);
  }
  throw unexpected_reply(r.type);
}

namespace {

Handle expect_handle(const Reply& r) {
  if (r.type == PacketType::Handle) {
    PacketParser p(r.body);
    return Handle(p.str());
  }
  if (r.type == PacketType::Status) throw_unless_ok_status(r);
  throw unexpected_reply(r.type);
}

FileAttrs expect_attrs(const Reply& r) {
  if (r.type == PacketType::Attrs) {
    PacketParser p(r.body);
    return p.attrs();
  }
  if (r.type == PacketType::Status) throw_unless_ok_status(r);
  throw unexpected_reply(r.type);
}

// The entries of a NAME reply appended to `out`, no more than `room` of
// them (TooLarge past it), or false for STATUS EOF (the end of a directory).
bool take_names(const Reply& r, std::vector<NameEntry>& out, std::size_t room = SIZE_MAX) {
  if (r.type == PacketType::Name) {
    PacketParser p(r.body);
    std::uint32_t count = p.u32();
    if (count > room) {
      throw SftpError(FailureKind::TooLarge, list_entries_cap_text(out.size() + room));
    }
    out.reserve(out.size() + std::min<std::uint32_t>(count, 1024));
    for (std::uint32_t i = 0; i < count; ++i) {
      NameEntry e;
      e.filename = p.str();
      e.longname = p.str();
      e.attrs = p.attrs();
      out.push_back(std::move(e));
    }
    return true;
  }
  if (r.type == PacketType::Status) {
    PacketParser p(r.body);
    if (static_cast<StatusCode>(p.u32()) == StatusCode::Eof) return false;
    throw_unless_ok_status(r);
  }
  throw unexpected_reply(r.type);
}

PacketBuilder path_request(PacketType type, std::string_view path) {
  PacketBuilder b(type);
  b.str(path);
  return b;
}

}  // namespace

awaitable<Reply> SftpClient::call_on(PacketType type, std::string_view path) {
  auto packet = path_request(type, path);
  co_return co_await call(std::move(packet));
}

awaitable<std::string> SftpClient::realpath(std::string_view path) {
  std::vector<NameEntry> names;
  if (!take_names(co_await call_on(PacketType::Realpath, path), names) || names.empty())
    throw SftpError(FailureKind::Protocol, "服务器未返回路径");
  co_return std::move(names.front().filename);
}

awaitable<FileAttrs> SftpClient::stat(std::string_view path) {
  co_return expect_attrs(co_await call_on(PacketType::Stat, path));
}

awaitable<FileAttrs> SftpClient::lstat(std::string_view path) {
  co_return expect_attrs(co_await call_on(PacketType::Lstat, path));
}

awaitable<FileAttrs> SftpClient::fstat(const Handle& h) {
  co_return expect_attrs(co_await call_on(PacketType::Fstat, h));
}

awaitable<Handle> SftpClient::open_file(std::string_view path, std::uint32_t flags, const FileAttrs& attrs) {
  PacketBuilder b(PacketType::Open);
  b.str(path).u32(flags).attrs(attrs);
  co_return expect_handle(co_await call(std::move(b)));
}

awaitable<void> SftpClient::close(const Handle& h) { expect_ok(co_await call_on(PacketType::Close, h)); }

void SftpClient::close_detached(const Handle& h) { start(path_request(PacketType::Close, h)); }

PendingReply SftpClient::start_read(const Handle& h, std::uint64_t offset, std::uint32_t length) {
  PacketBuilder b(PacketType::Read);
  b.str(h).u64(offset).u32(length);
  return start(std::move(b));
}

PendingReply SftpClient::start_write(const Handle& h, std::uint64_t offset, std::string_view data) {
  PacketBuilder b(PacketType::Write);
  b.str(h).u64(offset).str(data);
  return start(std::move(b));
}

awaitable<std::optional<std::string>> SftpClient::read(const Handle& h, std::uint64_t offset, std::uint32_t length) {
  auto pending = start_read(h, offset, length);
  co_return expect_data(co_await pending.get());
}

awaitable<void> SftpClient::write(const Handle& h, std::uint64_t offset, std::string_view data) {
  auto pending = start_write(h, offset, data);
  expect_ok(co_await pending.get());
}

awaitable<std::vector<NameEntry>> SftpClient::read_dir(std::string_view path, DirLimits limits) {
  Handle h = expect_handle(co_await call_on(PacketType::Opendir, path));
  std::vector<NameEntry> all;
  std::exception_ptr failure;
  try {
    std::size_t bytes = 0;
    for (;;) {
      Reply r = co_await call_on(PacketType::Readdir, h);
      bytes += r.body.size();
      if (bytes > limits.max_bytes) {
        throw SftpError(FailureKind::TooLarge, list_bytes_cap_text(limits.max_bytes));
      }
      if (!take_names(r, all, limits.max_entries - all.size())) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    close_detached(h);
    std::rethrow_exception(failure);
  }
  try {
    co_await close(h);
  } catch (const SftpError&) {
    // The listing is complete; a failed close of a directory handle loses nothing.
  }
  co_return all;
}

awaitable<void> SftpClient::mkdir(std::string_view path, const FileAttrs& attrs) {
  PacketBuilder b(PacketType::Mkdir);
  b.str(path).attrs(attrs);
  expect_ok(co_await call(std::move(b)));
}

awaitable<void> SftpClient::rmdir(std::string_view path) { expect_ok(co_await call_on(PacketType::Rmdir, path)); }

awaitable<void> SftpClient::remove(std::string_view path) {
  expect_ok(co_await call_on(PacketType::Remove, path));
}

awaitable<void> SftpClient::rename(std::string_view from, std::string_view to) {
  PacketBuilder b(PacketType::Rename);
  b.str(from).str(to);
  expect_ok(co_await call(std::move(b)));
}

awaitable<void> SftpClient::setstat(std::string_view path, const FileAttrs& attrs) {
  PacketBuilder b(PacketType::Setstat);
  b.str(path).attrs(attrs);
  expect_ok(co_await call(std::move(b)));
}

awaitable<void> SftpClient::fsync(const Handle& h) {
  if (!has_extension("fsync@openssh.com", "1")) throw status_error(StatusCode::OpUnsupported, "");
  PacketBuilder b(PacketType::Extended);
  b.str("fsync@openssh.com").str(h);
  expect_ok(co_await call(std::move(b)));
}

}  // namespace pelorix::sftp
