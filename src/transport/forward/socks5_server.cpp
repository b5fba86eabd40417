/*
 * Takes one client through the SOCKS5 handshake, opens an SSH channel to the destination it names
 * and relays bytes until both directions end. socks5_serve drives the whole path: it races
 * socks5_read_request against a timer, and that reader takes the greeting first and the connect
 * request second, from the same socket. Failures inside the handshake travel up as text in return
 * values; a Refusal also carries the reply code still owed to the client. An empty string from
 * socks5_serve means that the relay ended normally.
 */
#include "transport/forward/socks5_server.hpp"

#include <algorithm>
#include <span>
#include <variant>
#include <vector>

#include <arpa/inet.h>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/race.hpp"

namespace pelorix::forward {
namespace {

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kNoAuth = 0x00;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kConnect = 0x01;

// A refusal: the reply to send first (if any) and the text of why.
struct Refusal {
  // Empty while no request reply is due: after a failed greeting, a request header cut short or a
  // wrong version byte.
  std::optional<Socks5Reply> reply;
  std::string why;
};

std::string read_error_text(const boost::system::error_code& ec) {
  return ec == asio::error::eof ? "early eof" : ec.message();
}

// Reads exactly buf.size() bytes; the error's text when it cannot.
awaitable<std::optional<std::string>> read_exact(tcp::socket& s, std::span<std::uint8_t> buf) {
  // A greeting that announces 0 methods gets here with nothing to read. That counts as success,
  // and the method choice then answers ff.
  if (buf.empty()) co_return std::nullopt;
  boost::system::error_code ec;
  co_await asio::async_read(s, asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return read_error_text(ec);
  co_return std::nullopt;
}

// Writes all of `bytes`; the error's text when it cannot.
awaitable<std::optional<std::string>> write_all(tcp::socket& s, std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

awaitable<void> send_reply(tcp::socket& s, Socks5Reply code) {
  auto reply = socks5_reply(code);
  co_await write_all(s, reply);  // a failed refusal changes nothing
}

std::string host_text(int family, const std::uint8_t* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes, text, sizeof text);  // RFC 5952 form for IPv6
  return text;
}

// Steps 1-3: the greeting and the method choice. A refusal or nothing.
awaitable<std::optional<Refusal>> read_greeting(tcp::socket& s) {
  std::array<std::uint8_t, 2> head{};
  if (auto err = co_await read_exact(s, head)) co_return Refusal{{}, fmt::format("读握手头失败: {}", *err)};
  if (head[0] != kVersion) co_return Refusal{{}, fmt::format("不是 SOCKS5（VER=0x{:02x}）", head[0])};
  // The count is a single byte, so a client can make this allocate 255 bytes at most.
  std::vector<std::uint8_t> methods(head[1]);
  if (auto err = co_await read_exact(s, methods)) co_return Refusal{{}, fmt::format("读方法列表失败: {}", *err)};
  bool no_auth = std::find(methods.begin(), methods.end(), kNoAuth) != methods.end();
  const std::array<std::uint8_t, 2> choice{kVersion, no_auth ? kNoAuth : kNoAcceptableMethod};
  // The choice is written even when it is a refusal, so the client learns that none of its methods
  // was accepted.
  auto write_error = co_await write_all(s, choice);
  // Tested before the write error, so a client without a usable method is reported as such even if
  // the answer could not be sent.
  if (!no_auth) co_return Refusal{{}, "客户端不接受无认证方式"};
  if (write_error) co_return Refusal{{}, fmt::format("回握手失败: {}", *write_error)};
  co_return std::nullopt;
}

// Step 5: the address and the port. Every failure here is answered 08.
awaitable<std::variant<Socks5Destination, std::string>> read_destination(tcp::socket& s, std::uint8_t atyp) {
  Socks5Destination d;
  switch (atyp) {
    case 0x01: {
      std::array<std::uint8_t, 4> a{};
      if (auto err = co_await read_exact(s, a)) co_return fmt::format("读 IPv4 失败: {}", *err);
      d.host = host_text(AF_INET, a.data());
      break;
    }
    case 0x03: {
      std::array<std::uint8_t, 1> len{};
      if (auto err = co_await read_exact(s, len)) co_return fmt::format("读域名长度失败: {}", *err);
      std::string name(len[0], '\0');
      // A view of the string's own storage: the read fills `name` in place, and the length byte
      // limits it to 255 bytes.
      auto bytes = std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size());
      if (auto err = co_await read_exact(s, bytes)) co_return fmt::format("读域名失败: {}", *err);
      // Text that the lossy conversion changes was not valid UTF-8. Such a name is refused instead
      // of being passed on altered.
      if (utf8_lossy(name) != name) co_return std::string("域名不是合法 UTF-8");
      d.host = std::move(name);
      break;
    }
    case 0x04: {
      std::array<std::uint8_t, 16> a{};
      if (auto err = co_await read_exact(s, a)) co_return fmt::format("读 IPv6 失败: {}", *err);
      d.host = host_text(AF_INET6, a.data());
      break;
    }
    default:
      // The address length depends on ATYP, so with an unknown one neither the address nor the
      // port after it can be read.
      co_return fmt::format("不支持的 ATYP=0x{:02x}", atyp);
  }
  std::array<std::uint8_t, 2> port{};
  if (auto err = co_await read_exact(s, port)) co_return fmt::format("读端口失败: {}", *err);
  // The port comes high byte first: 01 bb gives 1 * 256 + 187 = 443.
  d.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  co_return d;
}

// Step 4 and 5: the request header, then the destination.
awaitable<std::variant<Socks5Destination, Refusal>> read_connect(tcp::socket& s) {
  std::array<std::uint8_t, 4> head{};  // VER CMD RSV ATYP; RSV is not looked at
  if (auto err = co_await read_exact(s, head)) co_return Refusal{{}, fmt::format("读请求头失败: {}", *err)};
  if (head[0] != kVersion) co_return Refusal{{}, fmt::format("请求 VER=0x{:02x} 不是 SOCKS5", head[0])};
  // Checked before the address is read, so another command gets 07 whatever its address type is.
  if (head[1] != kConnect)
    co_return Refusal{Socks5Reply::CommandNotSupported, fmt::format("只支持 CONNECT，收到 CMD=0x{:02x}", head[1])};
  auto dest = co_await read_destination(s, head[3]);
  // The string alternative is the failure text. Even a stream that ends inside the address is
  // answered with 08.
  if (auto* why = std::get_if<std::string>(&dest)) co_return Refusal{Socks5Reply::AddressTypeNotSupported, *why};
  co_return std::get<Socks5Destination>(std::move(dest));
}

}  // namespace

std::array<std::uint8_t, 10> socks5_reply(Socks5Reply code) {
  // The 4 header bytes, an IPv4 address of 4 and a port of 2 make the 10.
  return {kVersion, static_cast<std::uint8_t>(code), 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

awaitable<Socks5Request> socks5_read_request(tcp::socket& client) {
  if (auto refused = co_await read_greeting(client)) co_return Socks5Request{{}, std::move(refused->why)};
  auto request = co_await read_connect(client);
  if (auto* refused = std::get_if<Refusal>(&request)) {
    // Sent here because the caller receives only the text and could not tell which code is due.
    if (refused->reply) co_await send_reply(client, *refused->reply);
    co_return Socks5Request{{}, std::move(refused->why)};
  }
  co_return Socks5Request{std::get<Socks5Destination>(std::move(request)), {}};
}

awaitable<std::string> socks5_serve(tcp::socket& client, const tcp::endpoint& peer, const SshTransportSource& source) {
  // A client gets a bounded time for its greeting and request: a silent
  // one must not keep its socket and task for good.
  asio::steady_timer limit(client.get_executor(), kSocks5HandshakeLimit);
  // Asio awaitables are lazy: neither the read nor the wait starts before race is awaited. The
  // time limit already counts from the timer's construction.
  auto reading = socks5_read_request(client);
  auto expiry = limit.async_wait(asio::use_awaitable);
  auto outcome = co_await race(std::move(reading), std::move(expiry));
  // Index 1 is the timer, the second argument of race. The limit covers the handshake alone;
  // opening the channel and relaying are not bound by it.
  if (outcome.index() == 1)
    co_return fmt::format("SOCKS5 握手 {} 秒内未完成", kSocks5HandshakeLimit.count());
  auto request = std::get<0>(std::move(outcome));
  if (!request.destination) co_return std::move(request.error);
  // Refers into `request`, which stays in the coroutine frame and so outlives the awaits below.
  const auto& dest = *request.destination;
  std::shared_ptr<ssh::Channel> channel;
  std::string open_error;
  try {
    // The socket is not handed over with the open: the server's bytes would then move from its
    // confirmation on and could reach the client ahead of the success reply.
    channel = co_await open_forward_channel(source, dest.host, dest.port, peer);
  } catch (const std::exception& e) {
    // A handler cannot co_await, so the text is kept and the refusal is sent after the try block.
    open_error = e.what();
  }
  if (!channel) {
    // The client sees the same code 05 for any failed open, be it a missing transport or a
    // refusing server; the difference shows only in the returned text.
    co_await send_reply(client, Socks5Reply::ConnectionRefused);
    co_return fmt::format("direct-tcpip {}:{} 失败: {}", dest.host, dest.port, open_error);
  }
  ssh::ChannelStream stream(std::move(channel), true);
  auto success = socks5_reply(Socks5Reply::Succeeded);
  // Must be complete before the relay starts, since the relay takes over the descriptor and the
  // client reads everything after these 10 bytes as the destination's data.
  auto write_error = co_await write_all(client, success);
  if (write_error) co_return std::string("回成功应答失败");
  try {
    co_await relay_bidirectional(client, stream);
  } catch (const std::exception& e) {
    // The success reply has already gone out, so a broken relay can only be reported to the
    // caller, not to the client as a SOCKS code.
    co_return fmt::format("转发中断: {}", e.what());
  }
  co_return std::string();
}

}  // namespace pelorix::forward
