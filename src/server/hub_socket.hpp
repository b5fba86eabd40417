// The hub's two WebSocket routes, /ws/events and /ws/channel/{id}, served
// on an already-read upgrade request. Beast lives here and in the .cpp only.
#pragma once

#include <memory>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "server/hub.hpp"
#include "server/hub_route.hpp"
#include "base/runtime.hpp"

namespace pelorix {

// Serves one hub WebSocket until it ends: accepts the upgrade in `req`
// (whose target hub_websocket_route must name), registers the socket with
// the hub, writes its frames with one writer, pings to find dead peers and
// discards whatever the browser sends. A request that is not a WebSocket
// upgrade gets 405 (not GET) or 400 and nothing is registered; a target the
// hub does not serve gets 404. Never throws.
awaitable<void> hub_serve_websocket(std::shared_ptr<Hub> hub, boost::beast::tcp_stream stream,
                                    boost::beast::http::request<boost::beast::http::empty_body> req);

}  // namespace pelorix
