// The JSON front door: /rpc, /sync/rpc and /healthz, and the dispatcher
// that runs one named command and wraps its outcome in the {ok, data} /
// {ok, error} envelope.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "server/http_types.hpp"
#include "base/command.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "records/rpc_request.hpp"
#include "server/app_state.hpp"

namespace pelorix {

// application/json or application/<anything>+json, parameters allowed; a
// value that is not visible ASCII counts as missing.
bool is_json_content_type(const http::fields& headers);

// Reads the body text into an RpcRequest, or the 400/422 refusal. Takes the
// body, so its text is gone before the command runs.
std::variant<RpcRequest, HttpResponse> read_rpc_body(std::string body);

// The error of a call the stop ended: its command outlasted the stop's grace.
AppError stop_cut_error();

// Runs one call. Returns no response when the command failed with something
// other than AppError: that fault is in the crash log and the request ends
// without a reply. Once the stop's grace is over (`state.calls_cut`), the
// command is cancelled through the connection's task; whatever it ends
// with then, the reply is the stop error. `connection`, when given, takes
// the command's preference for where the carrying connection is served
// next. `entry` names the endpoint the request came through. `reply_room`,
// when given, is where the command may take room for a large reply before
// building it (base/reply_room.hpp).
awaitable<std::optional<HttpResponse>> rpc_dispatch(AppState& state, RpcRequest request,
                                                    ConnectionHome* connection = nullptr,
                                                    CallEntry entry = CallEntry::Local,
                                                    ReplyRoom* reply_room = nullptr);

// Both take the request's body out of `req`. A sync request reaches its
// handler only after sync_token_refusal let it through.
awaitable<std::optional<HttpResponse>> rpc_http_handler(AppState& state, HttpRequest& req,
                                                        ConnectionHome* connection, ReplyRoom& reply_room);
awaitable<std::optional<HttpResponse>> sync_rpc_http_handler(AppState& state, HttpRequest& req,
                                                             ReplyRoom& reply_room);

// The sync endpoint's check of the token in the request's header, made
// before its body is read: the 401 reply (logged "同步请求被拒" with an empty
// `cmd`), or none when the token is this instance's.
awaitable<std::optional<HttpResponse>> sync_token_refusal(AppState& state, const http::fields& headers);
awaitable<HttpResponse> healthz_handler(AppState& state);

}  // namespace pelorix
