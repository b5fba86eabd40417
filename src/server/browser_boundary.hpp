// The browser boundary: what a web page may ask of this server through the
// user's browser. The full service has no login of its own, so two ways in
// for a foreign page are closed before any route runs:
// - Cross-site requests. A browser lets any page open a WebSocket to us or
//   send a simple POST without asking our consent, and tells us only the
//   page's origin. A request that acts (a socket, a command, a staging
//   write) and carries an Origin must come from our own origin or a listed
//   one.
// - DNS rebinding. A page's own name can be pointed at 127.0.0.1, which
//   makes it "same-origin" with a server on loopback. A request that reached
//   a loopback address must name a loopback host (or a listed one) in Host;
//   X-Forwarded-Host does not count here, since such a page may set it.
// A gateway's connections reach other addresses and keep any Host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace pelorix {

// The answers' bodies (403).
inline constexpr std::string_view kForeignOriginRefusal =
    "跨站请求被拒绝：请求来源不是本服务（可在 PELORIX_ALLOWED_ORIGINS 中放行）";
inline constexpr std::string_view kForeignHostRefusal =
    "主机名不被接受：经本机回环地址访问时只接受 localhost、127.0.0.0/8 或 [::1]（可在 PELORIX_ALLOWED_HOSTS 中放行）";

struct BrowserBoundary {
  std::vector<std::string> allowed_origins;  // canonical "scheme://host[:port]"
  std::vector<std::string> allowed_hosts;    // lower case, as listed
};

// From the comma-separated lists of PELORIX_ALLOWED_ORIGINS and
// PELORIX_ALLOWED_HOSTS; blank entries, and entries the two checks below
// refuse, are skipped.
BrowserBoundary browser_boundary_from(std::string_view origins, std::string_view hosts);
BrowserBoundary browser_boundary_from_env();

// Why a list cannot be used as it stands, naming its first bad entry, or
// nullopt. An entry that is not in its list's form never matches a
// request: every page it was meant to let in would get 403, with nothing
// saying why. An origin is "scheme://host[:port]" (a trailing "/" is
// forgiven, a path is not); a host is "host[:port]" as a browser writes it
// in Host, so with no scheme, no path and not the default port 80 or 443,
// which browsers leave out.
std::optional<std::string> allowed_origins_problem(std::string_view list);
std::optional<std::string> allowed_hosts_problem(std::string_view list);

// 127.0.0.0/8 and ::1, also as an IPv4-mapped IPv6 address (what a
// dual-stack listener sees of an IPv4 client).
bool address_is_loopback(const boost::asio::ip::address& address);

// Whether a request that came in through a loopback address
// (`via_loopback`) may be answered with this Host header (nullopt: none
// sent). Requests through other addresses always may.
bool host_accepted(const BrowserBoundary& boundary, bool via_loopback, std::optional<std::string_view> host);

// The request headers that say where a request came from and what it was
// sent to; nullopt for a header that was not sent.
struct RequestOrigin {
  std::string_view origin;
  std::optional<std::string_view> host;
  std::optional<std::string_view> forwarded_host;
  std::optional<std::string_view> forwarded_proto;
};

// Whether a request carrying an Origin header may act: its origin is the
// request's own (scheme from X-Forwarded-Proto, else http; host and port
// from X-Forwarded-Host, else Host; default ports ignored) or a listed one.
// "null" and an origin that does not read never are.
bool origin_accepted(const BrowserBoundary& boundary, const RequestOrigin& request);

}  // namespace pelorix
