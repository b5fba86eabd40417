// Reading a request body into memory (the RPC routes and every route that
// is not a staging upload): within the body limit, the body's time limits
// (server/http_limits.hpp), and, for a large body, paying the server-wide
// body budget for its bytes as they arrive (server/body_budget.hpp).
#pragma once

#include <optional>

#include "base/runtime.hpp"
#include "server/body_budget.hpp"
#include "server/http_connection.hpp"
#include "server/http_limits.hpp"
#include "server/http_types.hpp"
#include "server/request_head.hpp"

namespace pelorix {

// What reading a body came to: the whole request, or a refusal (413, 400,
// or 503 when the budget had no room within the room wait) to send before
// the connection closes, or neither: the connection ends without a reply
// (closed, too slow, or cut while it waited).
struct BodyRead {
  std::optional<HttpRequest> request;
  std::optional<HttpResponse> refusal;
  // The body's share of the budget, for a large body: held by the caller
  // until the reply is ready, since the body, the parameters read from it
  // and the command's copies all live in that span.
  std::optional<BodyBudget::Ticket> budget;
};

awaitable<BodyRead> read_request_body(HttpConnection& conn, RequestHead head, BodyBudget& budget,
                                      const HttpLimits& limits);

// 413 with the body limit's text.
HttpResponse body_too_large();
// 503 for a body that found no room in the budget within the room wait.
HttpResponse no_room_for_body(const HttpLimits& limits);

}  // namespace pelorix
