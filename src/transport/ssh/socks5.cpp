// SOCKS5 (RFC 1928) CONNECT offering only "no authentication". The reply's
// bound address has a variable length, so it is read field by field to
// leave the tunnel's first byte unread.
#include <array>
#include <stdexcept>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "transport/ssh/proxy.hpp"

namespace pelorix::ssh {
namespace {

// Codes outside 1 to 8 share the fallback text, which is why the caller adds the number to its
// message. Code 0 means success and never gets here.
std::string_view reply_text(std::uint8_t code) {
  switch (code) {
    case 1: return "代理服务器故障";
    case 2: return "代理规则不允许该连接";
    case 3: return "网络不可达";
    case 4: return "主机不可达";
    case 5: return "目标拒绝连接";
    case 6: return "TTL 已过期";
    case 7: return "代理不支持该命令";
    case 8: return "代理不支持该地址类型";
    default: return "未知错误";
  }
}

}  // namespace

// On return the next byte read from `sock` belongs to the tunnel. A refusal or malformed answer
// throws runtime_error, a failed read or write Boost's system_error; open_ssh_stream turns both
// into AppError.
awaitable<void> socks5_connect(tcp::socket& sock, const std::string& host, std::uint16_t port) {
  using asio::use_awaitable;
  // Version 5, one method offered, method 0 (no authentication).
  const std::uint8_t greeting[3] = {5, 1, 0};
  co_await asio::async_write(sock, asio::buffer(greeting), use_awaitable);
  std::array<std::uint8_t, 2> choice{};
  co_await asio::async_read(sock, asio::buffer(choice), use_awaitable);
  if (choice[0] != 5) throw std::runtime_error("代理不是 SOCKS5 服务器");
  if (choice[1] != 0) throw std::runtime_error("代理要求认证");

  std::vector<std::uint8_t> req = {5, 1, 0};
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  // A literal address goes out as raw bytes; anything else is sent as a name, so the proxy
  // resolves it and no lookup happens here.
  if (!ec && ip.is_v4()) {
    req.push_back(1);
    auto b = ip.to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else if (!ec && ip.is_v6()) {
    req.push_back(4);
    auto b = ip.to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    // The length travels in one byte, so a longer name would be cut by the cast below.
    if (host.empty() || host.size() > 255) throw std::runtime_error("目标主机名长度无效");
    req.push_back(3);
    req.push_back(static_cast<std::uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // High byte first: port 2222 (0x08AE) goes out as 8, 174.
  req.push_back(static_cast<std::uint8_t>(port >> 8));
  req.push_back(static_cast<std::uint8_t>(port & 0xff));
  co_await asio::async_write(sock, asio::buffer(req), use_awaitable);

  std::array<std::uint8_t, 4> head{};
  co_await asio::async_read(sock, asio::buffer(head), use_awaitable);
  if (head[0] != 5) throw std::runtime_error("代理应答无效");
  if (head[1] != 0) throw std::runtime_error(fmt::format("{} (REP={})", reply_text(head[1]), head[1]));
  // Bytes still to read: the address plus two for the port. A 9-byte name gives 11.
  std::size_t rest = 0;
  switch (head[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3: {
      std::uint8_t len = 0;
      co_await asio::async_read(sock, asio::buffer(&len, 1), use_awaitable);
      rest = std::size_t{len} + 2;
      break;
    }
    default: throw std::runtime_error("代理应答的地址类型无效");
  }
  // Sized for the longest name, 255 bytes, and the port.
  std::array<std::uint8_t, 257> bound{};
  co_await asio::async_read(sock, asio::buffer(bound.data(), rest), use_awaitable);
}

}  // namespace pelorix::ssh
