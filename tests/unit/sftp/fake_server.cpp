/*
 * Plays the far end of an SFTP connection in memory. Bytes the client writes collect until a whole
 * packet is there; the responder's answer is queued, and a pending read is woken to fetch it. The
 * answer is made inside write(), so it is ready before write() completes. The helpers after the
 * class build packets, and a simple responder out of them.
 */
#include "sftp/fake_server.hpp"

#include <chrono>
#include <cstring>

#include <boost/asio/redirect_error.hpp>

namespace pelorix::sftp::test {
namespace {

class FakeServer : public ByteStream {
 public:
  FakeServer(asio::any_io_executor ex, Responder r) : respond_(std::move(r)), wake_(ex) {}

  awaitable<void> write(std::span<const std::uint8_t> bytes) override {
    if (closed_) throw std::runtime_error("closed");
    inbound_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (inbound_.size() >= 4) {
      PacketParser head(std::string_view(inbound_).substr(0, 4));
      std::uint32_t len = head.u32();
      if (inbound_.size() < 4 + len) break;
      PacketParser p(std::string_view(inbound_).substr(4, len));
      auto type = static_cast<PacketType>(p.u8());
      // INIT has no request id: the number after its type is the protocol version, which stays in
      // p for the responder.
      std::uint32_t id = type == PacketType::Init ? 0 : p.u32();
      outbound_ += respond_(type, id, p);
      // Erased after the responder returns, because p was built on a view of these bytes.
      inbound_.erase(0, 4 + len);
    }
    wake_.cancel();
    co_return;
  }

  awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    while (outbound_.empty()) {
      if (closed_) co_return 0;
      boost::system::error_code ec;
      // The timer stands in for a condition variable: write() and close() cancel it, the wait ends
      // with an error in ec, and the loop tests the state again.
      wake_.expires_after(std::chrono::hours(1));
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::size_t n = std::min(buffer.size(), outbound_.size());
    std::memcpy(buffer.data(), outbound_.data(), n);
    outbound_.erase(0, n);
    co_return n;
  }

  void close() override {
    // Set before the wake-up, so that a woken reader finds it; bytes already queued are still
    // delivered first.
    closed_ = true;
    wake_.cancel();
  }

 private:
  Responder respond_;
  asio::steady_timer wake_;
  std::string inbound_, outbound_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<ByteStream> make_fake_server(asio::any_io_executor ex, Responder respond) {
  return std::make_shared<FakeServer>(ex, std::move(respond));
}

std::string version_reply() {
  PacketBuilder b(PacketType::Version);
  b.u32(3);
  return std::move(b).finish();
}

std::string status_reply(std::uint32_t id, StatusCode code) {
  PacketBuilder b(PacketType::Status);
  b.u32(static_cast<std::uint32_t>(code)).str("").str("");
  return std::move(b).finish(id);
}

Responder one_file_server(const std::string& content, std::uint32_t max_data) {
  // Holds content by reference, so the string must outlive the responder.
  return [&content, max_data](PacketType t, std::uint32_t id, PacketParser& p) -> std::string {
    switch (t) {
      case PacketType::Init: return version_reply();
      case PacketType::Open: {
        PacketBuilder b(PacketType::Handle);
        b.str("h1");
        return std::move(b).finish(id);
      }
      case PacketType::Fstat: return status_reply(id, StatusCode::Failure);
      case PacketType::Read: {
        p.str();
        std::uint64_t off = p.u64();
        std::uint32_t len = p.u32();
        if (off >= content.size()) return status_reply(id, StatusCode::Eof);
        PacketBuilder b(PacketType::Data);
        // With 100,000 bytes and max_data 40,000, a long read at offset 80,000 gets the last
        // 20,000.
        b.str(std::string_view(content).substr(off, std::min(len, max_data)));
        return std::move(b).finish(id);
      }
      default: return status_reply(id, StatusCode::Ok);
    }
  };
}

}  // namespace pelorix::sftp::test
