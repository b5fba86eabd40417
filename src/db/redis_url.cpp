#include "db/redis_url.hpp"

#include <charconv>
#include <stdexcept>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace pelorix::db {

namespace urls = boost::urls;

std::string build_redis_url(std::string_view host, std::uint16_t port, const SecretBuffer& password) {
  std::string h = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  std::string url = "redis://";
  if (!password.empty()) {
    url += ":";
    url += urls::encode(password.view(), urls::unreserved_chars);
    url += "@";
  }
  url += h + ":" + std::to_string(port) + "/";
  return url;
}

RedisSettings parse_redis_url(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) throw std::invalid_argument(parsed.error().message());
  const auto& u = *parsed;
  if (u.scheme() != "redis") throw std::invalid_argument("URL scheme is not redis");
  RedisSettings s;
  s.host = u.host_address();
  if (s.host.empty()) throw std::invalid_argument("URL has no host");
  if (u.has_port()) {
    auto p = u.port();
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // from_chars stops at the first non-digit, hence the end check. "host:" has a port that is
    // empty and is refused; 70000 parses but fails the range.
    if (p.empty() || ec != std::errc{} || end != p.data() + p.size() || v == 0 || v > 65535)
      throw std::invalid_argument("invalid port");
    s.port = static_cast<std::uint16_t>(v);
  }
  if (u.has_password()) {
    std::string pw = u.password();
    s.password = SecretBuffer(pw);
    wipe_string(pw);
  }
  // The default database is the only one a console uses; a URL naming
  // another would promise a SELECT that never comes.
  if (auto path = u.encoded_path(); !path.empty() && path != "/")
    throw std::invalid_argument("URL selects a database");
  return s;
}

}  // namespace pelorix::db
