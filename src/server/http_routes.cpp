/*
 * Answers a request in two steps. plan_route judges the target and header alone and yields the
 * route, a refusal if there is one, and the parsed blob query. answer_request then carries the
 * plan out, touching the body only when nothing has refused the request. A blob upload consumes
 * its body as a stream; the other routes have theirs read whole under the body budget before
 * run_handler picks the handler. The Answer also records whether part of the body was left unread.
 */
#include "server/http_routes.hpp"

#include <string>

#include "base/log_limit.hpp"
#include "server/blob_transfer.hpp"
#include "server/browser_boundary.hpp"
#include "server/hub_route.hpp"
#include "server/request_body.hpp"
#include "server/rpc.hpp"
#include "server/static_files.hpp"
#include "store/ids.hpp"

namespace pelorix {
namespace {

// The route is kept even when the method is wrong, so that a known path gets 405 and an unknown
// one 404.
struct RouteMatch {
  Route route = Route::None;
  bool method_ok = false;
};

bool is_get(http::verb v) { return v == http::verb::get || v == http::verb::head; }

// The order of the tests matters. The sync RPC and health paths come before the sync_only test, so
// a sync-only server answers those two and gives None for the rest. Otherwise an unmatched path
// falls through to Static, including one under /ws/channel/ that the hub does not recognise.
RouteMatch match_route(std::string_view path, http::verb method, bool sync_only) {
  if (path == "/sync/rpc") return {Route::SyncRpc, method == http::verb::post};
  if (path == "/healthz") return {Route::Healthz, is_get(method)};
  if (sync_only) return {Route::None, false};
  if (path == "/rpc") return {Route::Rpc, method == http::verb::post};
  if (path == "/ws/events") return {Route::WsEvents, is_get(method)};
  if (path.starts_with("/ws/channel/") && hub_websocket_route(path)) return {Route::WsChannel, is_get(method)};
  if (path == "/files/blob") {
    return {Route::Blob, is_get(method) || method == http::verb::post || method == http::verb::delete_};
  }
  if (path == "/files/blob/reserve") return {Route::BlobReserve, method == http::verb::post};
  return {Route::Static, true};
}

// Requests that act and that a page of another origin could send through
// the user's browser without our consent: the sockets and every write.
bool acts_for_origin(Route route, http::verb method) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new Route that still needs a decision here.
  switch (route) {
    case Route::Rpc:
    case Route::WsEvents:
    case Route::WsChannel:
    case Route::BlobReserve: return true;
    case Route::Blob: return method == http::verb::post || method == http::verb::delete_;
    case Route::SyncRpc:
    case Route::Healthz:
    case Route::Static:
    case Route::None: return false;
  }
  return false;
}

// The browser boundary's 403 for this request, if it refuses it.
std::optional<HttpResponse> boundary_refusal(const BrowserBoundary& boundary, bool via_loopback,
                                             const http::request_header<>& header, bool acts) {
  auto field = [&](auto name) -> std::optional<std::string_view> {
    auto it = header.find(name);
    if (it == header.end()) return std::nullopt;
    return std::string_view(it->value());
  };
  const auto host = field(http::field::host);
  // The host is checked for reads as well as writes, before the origin is looked at.
  if (!host_accepted(boundary, via_loopback, host)) {
    log_warn_limited("http", "foreign host", "主机名不被接受，请求已拒绝（403）",
                     {{"host", host.value_or("(无)")}, {"target", std::string_view(header.target())}});
    return text_response(http::status::forbidden, std::string(kForeignHostRefusal));
  }
  auto origin = field(http::field::origin);
  // A request without an Origin header passes, as clients other than browsers commonly send none;
  // so does a foreign origin on a request that does not act.
  if (!acts || !origin) return std::nullopt;
  RequestOrigin request{*origin, host, field("X-Forwarded-Host"), field("X-Forwarded-Proto")};
  if (origin_accepted(boundary, request)) return std::nullopt;
  log_warn_limited("http", "foreign origin", "请求来源不是本服务，已拒绝（403）",
                   {{"origin", *origin}, {"host", host.value_or("(无)")}, {"target", std::string_view(header.target())}});
  return text_response(http::status::forbidden, std::string(kForeignOriginRefusal));
}

// The refusals a request meets before anything of its body is read, in
// their order, but for the boundary's, which comes first.
std::optional<HttpResponse> route_refusal(RouteMatch match, const RequestHead& head, std::string_view query,
                                          std::optional<BlobRequest>& blob_query) {
  const auto& header = head.header();
  const bool rpc = match.route == Route::Rpc || match.route == Route::SyncRpc;
  // The first failing check decides the status: 404, 405, 415, 400, then 413. A GET on /rpc with
  // the wrong content type is therefore answered 405.
  if (match.route == Route::None) return empty_response(http::status::not_found);
  if (!match.method_ok) return empty_response(http::status::method_not_allowed);
  if (rpc && !is_json_content_type(header)) {
    return text_response(http::status::unsupported_media_type,
                         "Expected request with `Content-Type: application/json`");
  }
  if (match.route == Route::Blob || match.route == Route::BlobReserve) {
    // Both blob routes leave here either refused or with `blob_query` filled. The upload and the
    // handlers dereference it without a test and depend on this.
    auto read = records::read_blob_request(query);
    if (auto* refused = std::get_if<std::string>(&read)) {
      return text_response(http::status::bad_request, std::move(*refused));
    }
    blob_query = std::move(std::get<BlobRequest>(read));
  }
  // Uploads are streamed to disk, so the body limit does not apply to them.
  const bool upload = match.route == Route::Blob && header.method() == http::verb::post;
  // This sees just a declared length. A chunked body has none, counts as 0 and passes, so its size
  // has to be judged while it is read.
  if (!upload && head.parser->content_length().value_or(0) > kBodyLimit) return body_too_large();
  return std::nullopt;
}

Answer refused(HttpResponse response, const RequestHead& head) {
  Answer answer;
  answer.response = std::move(response);
  // A refusal is given without reading the body, so if the request has one, its bytes may still be
  // arriving on the connection.
  answer.body_unread = head.has_body();
  return answer;
}

// The handlers of the routes whose body has been read whole.
awaitable<Answer> run_handler(HttpConnection& conn, AppState& state, const HttpLimits& limits, Route route,
                              HttpRequest req, const std::optional<BlobRequest>& blob_query, ReplyRoom& room) {
  Answer answer;
  answer.body_bytes = req.body().size();
  // Set before `in_call` is raised, because a stop error written in place of a command's reply
  // needs the version of this request.
  conn.version = req.version();
  switch (route) {
    case Route::Rpc:
      conn.in_call = true;
      answer.response = co_await rpc_http_handler(state, req, &answer.home, room);
      conn.in_call = false;
      break;
    case Route::SyncRpc:
      conn.in_call = true;
      answer.response = co_await sync_rpc_http_handler(state, req, room);
      conn.in_call = false;
      break;
    case Route::Healthz: answer.response = co_await healthz_handler(state); break;
    case Route::Blob:
      if (req.method() == http::verb::delete_) {
        // The lambda captures by reference. That holds because the coroutine awaits the result
        // here, which keeps its frame and `blob_query` alive meanwhile.
        auto reply = co_await offload([&] { return blob_delete(state.app.data_dir, blob_query->id); });
        answer.response = blob_http_response(std::move(reply));
      } else {
        // The download writes its own reply. A response in the variant is a refusal still to be
        // sent; a bool means there is nothing more to write and tells whether the connection can
        // be reused.
        auto sent = co_await send_blob_download(conn, state.app.data_dir, *blob_query, req, limits);
        if (auto* refusal = std::get_if<HttpResponse>(&sent)) answer.response = std::move(*refusal);
        else answer.reusable = std::get<bool>(sent);
      }
      break;
    case Route::BlobReserve: {
      std::string id = store::store_new_id();
      auto reply = co_await offload([&] { return blob_reserve(state.app.data_dir, id, blob_query->name.value_or("")); });
      answer.response = blob_http_response(std::move(reply));
      break;
    }
    // The WebSocket routes go to the hub before any handler runs (see HttpServer).
    case Route::WsEvents:
    case Route::WsChannel:
    case Route::Static:
    // None cannot arrive here, since planning refuses it with 404; it is listed to keep the switch
    // complete.
    case Route::None: answer.response = co_await static_fallback_handler(state.web_root, req.target()); break;
  }
  co_return answer;
}

}  // namespace

RoutePlan plan_route(const AppState& state, bool via_loopback, const RequestHead& head) {
  const auto& header = head.header();
  const std::string_view target = header.target();
  const auto query_start = target.find('?');
  // "/files/blob?id=7" splits into "/files/blob" and "id=7". Without a '?' the position is npos,
  // and substr takes the whole target.
  const std::string_view path = target.substr(0, query_start);
  const std::string_view query =
      query_start == std::string_view::npos ? std::string_view{} : target.substr(query_start + 1);
  const auto match = match_route(path, header.method(), state.sync_only);
  // A wrong method does not count as acting, so a foreign page's GET on /rpc gets 405 rather than
  // the origin's 403.
  const bool acts = match.method_ok && acts_for_origin(match.route, header.method());
  RoutePlan plan;
  plan.route = match.route;
  plan.refusal = boundary_refusal(state.boundary, via_loopback, header, acts);
  // Skipped after a boundary refusal, which leaves `blob_query` empty; answer_request returns on a
  // refusal before it would use it.
  if (!plan.refusal) plan.refusal = route_refusal(match, head, query, plan.blob_query);
  return plan;
}

awaitable<Answer> answer_request(HttpConnection& conn, AppState& state, const HttpLimits& limits,
                                 RequestHead head, RoutePlan plan, ReplyRoom& room) {
  if (plan.refusal) co_return refused(std::move(*plan.refusal), head);
  // The token comes before the body: a request without it is not read,
  // and never waits for or holds room in the body budget.
  if (plan.route == Route::SyncRpc) {
    // Needs the header, so it must stay ahead of the calls below that move `head` away.
    if (auto refusal = co_await sync_token_refusal(state, head.header())) co_return refused(std::move(*refusal), head);
  }
  if (plan.route == Route::Blob && head.header().method() == http::verb::post) {
    auto outcome = co_await receive_blob_upload(conn, std::move(head), state.app.data_dir, *plan.blob_query, limits);
    Answer answer;
    answer.response = std::move(outcome.response);
    // An upload can be answered before its body has been taken in full, for instance when it is
    // refused midway.
    answer.body_unread = !outcome.body_read;
    co_return answer;
  }
  auto body = co_await read_request_body(conn, std::move(head), state.body_budget, limits);
  if (!body.request) {
    Answer answer;
    answer.response = std::move(body.refusal);
    answer.body_unread = true;
    co_return answer;
  }
  // Set once the body has arrived whole: from here cut_undispatched leaves the connection alone
  // and the handler may finish within the stop's grace.
  conn.dispatched = true;
  co_return co_await run_handler(conn, state, limits, plan.route, std::move(*body.request), plan.blob_query, room);
}

}  // namespace pelorix
