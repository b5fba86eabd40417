// The browser boundary's rules; see browser_boundary.hpp.
#include "server/browser_boundary.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/white_space.hpp"

namespace pelorix {
namespace {

namespace ip = boost::asio::ip;

// A header's first element when a chain of gateways listed several.
std::string_view first_element(std::string_view value) {
  // Without a comma, find gives npos and substr keeps the whole value; "https, http" gives
  // "https".
  return trim_white_space(value.substr(0, value.find(',')));
}

// "host[:port]" split in two; the port is empty when none is given. False
// when the text is no authority (no host, a bad port, a stray bracket).
bool split_authority(std::string_view text, std::string_view& host, std::string_view& port) {
  std::string_view rest;
  if (text.starts_with('[')) {
    // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:8080" gives host "[::1]", brackets kept, and rest ":8080".
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    auto colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  std::string_view name = host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
  // The brackets are off the name by now, so one found here is a stray. This check also refuses a
  // path, user info or an inner space, and canonical_origin relies on it for that.
  if (name.empty() || name.find_first_of("/\\?#@[] ") != std::string_view::npos) return false;
  port = {};
  if (rest.empty()) return true;
  // The colon is still in rest, so 2 to 6 characters mean 1 to 5 digits. That bound keeps atoi
  // below at 99999 or less, where it cannot overflow.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  port = rest.substr(1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::atoi(std::string(port).c_str()) <= 65535;
}

// "scheme://host[:port]" in lower case without the scheme's default port,
// or nullopt when `text` is no such origin (an origin has no path; a
// trailing "/" is forgiven in listed entries).
std::optional<std::string> canonical_origin(std::string_view text) {
  auto sep = text.find("://");
  // "null", which browsers send for an opaque origin, has no "://" and ends here.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme = ascii_lower(text.substr(0, sep));
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      }))
    return std::nullopt;
  std::string_view authority = text.substr(sep + 3);
  if (authority.ends_with('/')) authority.remove_suffix(1);
  std::string_view host, port;
  if (!split_authority(authority, host, port)) return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  bool default_port = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  std::string out = scheme + "://" + ascii_lower(host);
  if (!port.empty() && !default_port) out += ":" + std::string(port);
  return out;
}

// Takes a host as split_authority returns it, so an IPv6 address must still have its brackets. The
// error_code overloads make an ordinary name such as "example.com" a plain false instead of an
// exception.
bool loopback_name(std::string_view host) {
  if (ascii_lower(host) == "localhost") return true;
  boost::system::error_code ec;
  if (host.starts_with('[') && host.ends_with(']')) {
    auto v6 = ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    return !ec && address_is_loopback(v6);
  }
  auto v4 = ip::make_address_v4(std::string(host), ec);
  return !ec && v4.is_loopback();
}

// The entries are views into the caller's text, which must outlive them. Blank ones are dropped,
// so "a, ,b," gives "a" and "b", and an empty list gives none.
std::vector<std::string_view> list_entries(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto entry = trim_white_space(list.substr(0, comma));
    if (!entry.empty()) out.push_back(entry);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool host_entry_usable(std::string_view entry) {
  std::string_view host, port;
  if (!split_authority(entry, host, port)) return false;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  // An entry without a port has an empty one here and passes; "a:0080" has become 80 and is
  // refused.
  return port != "80" && port != "443";
}

// An entry is matched as written, so "*" or "*.example.com" would match no
// request at all, not every one.
std::optional<std::string> wildcard_problem(std::string_view entry) {
  if (entry.find('*') == std::string_view::npos) return std::nullopt;
  return "“" + std::string(entry) + "” 含通配符 *：不支持通配符，请逐个列出完整的名称";
}

}  // namespace

BrowserBoundary browser_boundary_from(std::string_view origins, std::string_view hosts) {
  BrowserBoundary b;
  for (auto entry : list_entries(origins))
    if (auto o = canonical_origin(entry)) b.allowed_origins.push_back(std::move(*o));
  for (auto entry : list_entries(hosts))
    if (host_entry_usable(entry)) b.allowed_hosts.push_back(ascii_lower(entry));
  return b;
}

std::optional<std::string> allowed_origins_problem(std::string_view list) {
  for (auto entry : list_entries(list)) {
    if (auto why = wildcard_problem(entry)) return why;
    if (!canonical_origin(entry))
      return "“" + std::string(entry) + "” 不是来源：应写作 scheme://主机[:端口]，如 https://ops.example.com（不带路径）";
  }
  return std::nullopt;
}

std::optional<std::string> allowed_hosts_problem(std::string_view list) {
  for (auto entry : list_entries(list)) {
    if (auto why = wildcard_problem(entry)) return why;
    if (!host_entry_usable(entry))
      return "“" + std::string(entry) + "” 不是浏览器写在 Host 里的样子：应写作 主机 或 主机:端口，如 ops.example.com（不带 "
                                        "http:// 与路径；默认端口 80、443 浏览器不写，也不要写）";
  }
  return std::nullopt;
}

BrowserBoundary browser_boundary_from_env() {
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view{};
  };
  // An unset variable becomes an empty list, which leaves just the built-in rules: loopback names
  // and the request's own origin.
  return browser_boundary_from(env("PELORIX_ALLOWED_ORIGINS"), env("PELORIX_ALLOWED_HOSTS"));
}

bool address_is_loopback(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}

bool host_accepted(const BrowserBoundary& boundary, bool via_loopback, std::optional<std::string_view> host) {
  // Ends the check before Host is looked at, so a missing or malformed Host is refused only on
  // loopback.
  if (!via_loopback) return true;
  if (!host) return false;
  std::string_view name, port;
  if (!split_authority(trim_white_space(*host), name, port)) return false;
  if (loopback_name(name)) return true;
  // A listed entry names a host, with or without its port.
  std::string whole = ascii_lower(trim_white_space(*host)), bare = ascii_lower(name);
  // An entry without a port admits every port of its host, through bare; "ops.example.com:8443"
  // admits that port alone, through whole.
  return std::any_of(boundary.allowed_hosts.begin(), boundary.allowed_hosts.end(),
                     [&](const std::string& allowed) { return allowed == bare || allowed == whole; });
}

bool origin_accepted(const BrowserBoundary& boundary, const RequestOrigin& request) {
  auto origin = canonical_origin(trim_white_space(request.origin));
  if (!origin) return false;
  if (std::find(boundary.allowed_origins.begin(), boundary.allowed_origins.end(), *origin) !=
      boundary.allowed_origins.end())
    return true;
  // When gateways were chained, the first element is taken as the one nearest the browser. The
  // scheme matters for the default port too: port 443 is dropped under https but kept under http.
  std::string_view scheme = request.forwarded_proto ? first_element(*request.forwarded_proto) : "http";
  auto authority = request.forwarded_host ? std::optional(first_element(*request.forwarded_host)) : request.host;
  if (!authority) return false;
  auto own = canonical_origin(std::string(scheme) + "://" + std::string(trim_white_space(*authority)));
  return own && *own == *origin;
}

}  // namespace pelorix
