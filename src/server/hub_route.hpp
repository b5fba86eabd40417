// Which hub WebSocket a request target names: /ws/events, or
// /ws/channel/{id} with one non-empty path segment as the channel id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorix {

struct HubRoute {
  enum class Kind { Events, Channel };
  Kind kind = Kind::Events;
  std::string channel_id;  // percent-decoded; set for Channel only
};

// The route of `target` (path with an optional query), or none when it is
// not a hub path or its channel segment is empty, holds a '/', has a broken
// percent escape or decodes to text that is not UTF-8.
std::optional<HubRoute> hub_websocket_route(std::string_view target);

}  // namespace pelorix
