/*
 * Matches the path before any '?' against the two hub routes, then decodes and checks the channel
 * id, yielding no route on failure.
 */
#include "server/hub_route.hpp"

#include "base/json.hpp"
#include "base/hex.hpp"

namespace pelorix {
namespace {

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: "%41" passes at i = 0 (2 < 3), "%4" fails.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_digit_value(s[i + 1]);
    const int lo = hex_digit_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<HubRoute> hub_websocket_route(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/ws/events") return HubRoute{HubRoute::Kind::Events, {}};
  constexpr std::string_view kChannel = "/ws/channel/";
  if (!path.starts_with(kChannel)) return std::nullopt;
  std::string_view segment = path.substr(kChannel.size());
  if (segment.empty() || segment.find('/') != std::string_view::npos) return std::nullopt;
  // Decoding follows the slash check, so "a%2Fb" is one segment and gives the id "a/b".
  auto id = percent_decode(segment);
  // Invalid UTF-8 is altered by utf8_lossy, so the comparison rejects "%FF".
  if (!id || id->empty() || utf8_lossy(*id) != *id) return std::nullopt;
  return HubRoute{HubRoute::Kind::Channel, std::move(*id)};
}

}  // namespace pelorix
