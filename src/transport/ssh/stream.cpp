/*
 * Opens the TCP stream that SSH will run over, directly or through a SOCKS5 or HTTP proxy.
 * open_ssh_stream picks the route from the proxy option, connects to the target or the proxy with
 * connect_tcp, then has the proxy handshake run on that same socket. Connect failures leave as
 * AppError, with the proxy kind named in front when one is used.
 */
#include "transport/ssh/stream.hpp"

#include <charconv>

#include <boost/asio/connect.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.hpp"
#include "base/name_lookup.hpp"
#include "transport/ssh/proxy.hpp"
#include "transport/ssh/scarce_resources.hpp"

namespace pelorix::ssh {
namespace {

// The option text with every leading `scheme` and every trailing "/" removed.
std::string strip_proxy(std::string_view text, std::string_view scheme) {
  while (text.starts_with(scheme)) text.remove_prefix(scheme.size());
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

awaitable<tcp::socket> connect_proxy(const std::string& address) {
  auto [name, port] = split_host_port(address);
  co_return co_await connect_tcp(name, port);
}

}  // namespace

ProxyRoute choose_route(const std::optional<std::string>& proxy) {
  if (!proxy) return {};
  if (proxy->starts_with("socks5://")) return {ProxyKind::Socks5, strip_proxy(*proxy, "socks5://")};
  if (proxy->starts_with("http://")) return {ProxyKind::HttpConnect, strip_proxy(*proxy, "http://")};
  return {};
}

std::pair<std::string, std::uint16_t> split_host_port(const std::string& address) {
  // The last colon splits, so the colons inside an IPv6 address stay in the name: "[::1]:1080"
  // gives "::1" and 1080 once the brackets are off.
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) throw AppError(ErrorKind::Ssh, "代理地址缺少端口: " + address);
  std::string name = address.substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  std::uint16_t port = 0;
  auto digits = std::string_view(address).substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars reports an empty number or one past 65535 through `ec`; the end check catches
  // trailing text, as in "1080x".
  if (ec != std::errc{} || end != digits.data() + digits.size()) throw AppError(ErrorKind::Ssh, "代理端口无效: " + address);
  return {name, port};
}

awaitable<tcp::socket> connect_tcp(const std::string& host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // Ends at once when the caller's time limit cancels it (a DNS server
  // that never answers holds only a lookup thread).
  auto lookup = lookup_host(host, port);
  auto found = co_await std::move(lookup);
  // A failed lookup throws the same type as a failed connect, so callers handle both in one
  // clause.
  if (found.error) throw boost::system::system_error(found.error);
  tcp::socket sock(ex);
  try {
    co_await asio::async_connect(sock, found.endpoints, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    // The category is compared first because the value is an errno only within the system
    // category.
    if (e.code().category() == boost::system::system_category() && out_of_descriptors(e.code().value()))
      throw_out_of_descriptors("套接字");
    throw;
  }
  co_return sock;
}

awaitable<tcp::socket> open_ssh_stream(const std::string& host, std::uint16_t port,
                                       const std::optional<std::string>& proxy) {
  auto route = choose_route(proxy);
  switch (route.kind) {
    case ProxyKind::Direct:
      try {
        co_return co_await connect_tcp(host, port);
      } catch (const boost::system::system_error& e) {
        throw AppError(ErrorKind::Ssh, e.code().message());
      }
    case ProxyKind::Socks5:
      try {
        auto sock = co_await connect_proxy(route.address);
        co_await socks5_connect(sock, host, port);
        co_return sock;
      } catch (const boost::system::system_error& e) {
        // Cancellation passes through unwrapped, so an attempt stopped by the time limit is not
        // reported as a proxy failure.
        if (e.code() == asio::error::operation_aborted) throw;
        throw AppError(ErrorKind::Ssh, "SOCKS5 代理连接失败: " + e.code().message());
      } catch (const AppError& e) {
        throw AppError(ErrorKind::Ssh, "SOCKS5 代理连接失败: " + e.text());
      } catch (const std::runtime_error& e) {
        // Takes the refusals socks5_connect throws. Boost's system_error derives from
        // runtime_error, so its clause has to stay ahead of this one.
        throw AppError(ErrorKind::Ssh, std::string("SOCKS5 代理连接失败: ") + e.what());
      }
    case ProxyKind::HttpConnect: {
      // Declared outside the try because the handshake below still needs it.
      tcp::socket sock(co_await asio::this_coro::executor);
      try {
        sock = co_await connect_proxy(route.address);
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        throw AppError(ErrorKind::Ssh, "HTTP 代理连接失败: " + e.code().message());
      } catch (const AppError& e) {
        throw AppError(ErrorKind::Ssh, "HTTP 代理连接失败: " + e.text());
      }
      // Outside the try: errors from this step keep their own text and get no connect-failure
      // prefix.
      co_await http_connect(sock, host, port);
      co_return sock;
    }
  }
  throw AppError(ErrorKind::Internal, "unreachable proxy route");
}

}  // namespace pelorix::ssh
