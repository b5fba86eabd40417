// The routes of the front door: which route a request header names (the
// full service's table or the sync-only one), what is refused before its
// body is read (the browser boundary, unknown paths and methods, media
// types, sizes, a sync request without its token), and the handlers that
// answer a request once it is read.
#pragma once

#include <cstddef>
#include <optional>

#include "base/command.hpp"
#include "base/runtime.hpp"
#include "records/blob_request.hpp"
#include "server/http_connection.hpp"
#include "server/http_limits.hpp"
#include "server/http_types.hpp"
#include "server/request_head.hpp"
#include "server/app_state.hpp"

namespace pelorix {

enum class Route { Rpc, SyncRpc, Healthz, WsEvents, WsChannel, Blob, BlobReserve, Static, None };

struct RoutePlan {
  Route route = Route::None;
  std::optional<HttpResponse> refusal;   // refused before the body is read
  std::optional<BlobRequest> blob_query;  // the staging routes' query
  bool websocket() const { return !refusal && (route == Route::WsEvents || route == Route::WsChannel); }
};

RoutePlan plan_route(const AppState& state, bool via_loopback, const RequestHead& head);

// How a request was answered.
struct Answer {
  // The reply to write; none when it was streamed already or the request
  // ends without one (its connection cut or closed, its command crashed).
  std::optional<HttpResponse> response;
  bool body_unread = false;  // some of the body is still on the wire
  bool reusable = false;     // for a streamed reply: another request may follow
  std::size_t body_bytes = 0;
  ConnectionHome home;  // where a command would have the connection served next
};

// Answers the request `head` starts, reading its body as its route needs.
// Marks `conn` dispatched once the request is read and its handler starts.
// A command takes room for its reply in `room` (the caller fits the reply
// to it).
awaitable<Answer> answer_request(HttpConnection& conn, AppState& state, const HttpLimits& limits,
                                 RequestHead head, RoutePlan plan, ReplyRoom& room);

}  // namespace pelorix
