// HTTP CONNECT. A server speaks first in SSH, so the proxy's "200" reply
// and the server's banner often arrive in one segment. The reply is
// therefore peeked at and only the bytes up to the blank line that ends its
// headers are taken off the socket; the SSH library reads the rest itself.
#include <array>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/peer_text.hpp"
#include "transport/ssh/proxy.hpp"

namespace pelorix::ssh {
namespace {

constexpr std::size_t kMaxReplyHead = 8192;

// Reads the reply head: up to and including "\r\n\r\n", or everything until
// the proxy closes, or kMaxReplyHead bytes. `complete` tells which.
awaitable<std::string> read_reply_head(tcp::socket& sock, bool& complete) {
  std::string head;
  complete = false;
  std::array<char, 1024> peek{};
  while (head.size() < kMaxReplyHead) {
    std::size_t want = std::min(peek.size(), kMaxReplyHead - head.size());
    boost::system::error_code ec;
    std::size_t n = co_await sock.async_receive(asio::buffer(peek.data(), want), tcp::socket::message_peek,
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || (!ec && n == 0)) break;
    if (ec) throw boost::system::system_error(ec);
    // The terminator may straddle bytes already taken and the peeked ones.
    std::size_t from = head.size() >= 3 ? head.size() - 3 : 0;
    std::string probe = head.substr(from) + std::string(peek.data(), n);
    std::size_t take = n;
    if (auto at = probe.find("\r\n\r\n"); at != std::string::npos) {
      take = at + 4 - (head.size() - from);
      complete = true;
    }
    std::size_t old = head.size();
    head.resize(old + take);
    co_await asio::async_read(sock, asio::buffer(head.data() + old, take), asio::use_awaitable);
    if (complete) break;
  }
  co_return head;
}

}  // namespace

awaitable<void> http_connect(tcp::socket& sock, const std::string& host, std::uint16_t port) {
  // An IPv6 literal is bracketed: "CONNECT ::1:22" would not parse.
  const std::string target = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                                   : fmt::format("{}:{}", host, port);
  const std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", target, target);
  try {
    co_await asio::async_write(sock, asio::buffer(request), asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    throw AppError(ErrorKind::Io, e.code().message());
  }
  bool complete = false;
  std::string head;
  try {
    head = co_await read_reply_head(sock, complete);
  } catch (const boost::system::system_error& e) {
    throw AppError(ErrorKind::Io, e.code().message());
  }
  if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.0 200")) {
    // The proxy's status line, as printable text of a few hundred bytes:
    // whatever answered may not be an HTTP proxy at all.
    std::string_view line = std::string_view(head).substr(0, head.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    throw AppError(ErrorKind::Ssh, "HTTP CONNECT 被代理拒绝: " + peer_text(line));
  }
  if (!complete && head.size() >= kMaxReplyHead) throw AppError(ErrorKind::Ssh, "HTTP CONNECT 应答头过长");
}

}  // namespace pelorix::ssh
