#include "server/rpc.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/build_info.hpp"
#include "base/crash.hpp"
#include "base/error.hpp"
#include "server/hub.hpp"
#include "store/migrations.hpp"
#include "sync/token.hpp"
#include "vault/vault.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"

namespace pelorix {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first header value, or empty when it holds a byte outside tab and
// 0x20..0x7E.
std::string visible_header(const http::fields& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return {};
  std::string_view v = it->value();
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  }
  return std::string(v);
}

}  // namespace

bool is_json_content_type(const http::fields& headers) {
  std::string value = visible_header(headers, "content-type");
  if (value.empty()) return false;
  std::string_view v = value;
  v = trim(v.substr(0, v.find(';')));
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = ascii_lower(trim(v.substr(0, slash)));
  std::string subtype = ascii_lower(trim(v.substr(slash + 1)));
  if (type != "application" || subtype.empty()) return false;
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::variant<RpcRequest, HttpResponse> read_rpc_body(std::string body) {
  auto parsed = records::read_rpc_request(std::move(body));
  if (auto* ok = std::get_if<RpcRequest>(&parsed)) return std::move(*ok);
  const auto& fail = std::get<RpcBodyFault>(parsed);
  if (fail.malformed) {
    return text_response(http::status::bad_request, "Failed to parse the request body as JSON: " + fail.description);
  }
  return text_response(http::status::unprocessable_entity,
                       "Failed to deserialize the JSON body into the target type: " + fail.description);
}

AppError stop_cut_error() {
  return AppError(ErrorKind::Timeout, "服务端正在停止，调用在停止的宽限期内没有完成，已中止");
}

awaitable<std::optional<HttpResponse>> rpc_dispatch(AppState& state, RpcRequest request,
                                                    ConnectionHome* connection, CallEntry entry,
                                                    ReplyRoom* reply_room) {
  auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  std::optional<AppError> failure;
  CommandResult data;
  auto it = state.commands.find(request.cmd);
  if (it == state.commands.end()) {
    failure.emplace(ErrorKind::NotFound, "未知命令: " + request.cmd);
  } else {
    CallRecord call{state, state.app, request.args, connection, entry, reply_room};
    bool crashed = false;
    try {
      data = co_await it->second(call);
    } catch (const AppError& e) {
      failure = e;
    } catch (...) {
      crashed = true;
      if (!state.calls_cut.load()) {
        write_crash_log(fmt::format("command {} failed: {}", request.cmd, describe_exception(std::current_exception())));
      }
    }
    if (state.calls_cut.load()) {
      // A call the stop cut is answered with the stop error, whatever its
      // command made of the cancellation (a failure, or a result that only
      // tells of a peer's connection closed under it). Its cancellation is
      // lifted then, so that the reply can be written.
      auto cancellation = co_await asio::this_coro::cancellation_state;
      const bool cut = cancellation.cancelled() != asio::cancellation_type::none;
      co_await asio::this_coro::reset_cancellation_state();
      if (cut || failure || crashed) failure = stop_cut_error();
    } else if (crashed) {
      co_return std::nullopt;
    }
  }
  if (failure) {
    log_debug("rpc", "err",
              {{"cmd", request.cmd}, {"code", failure->code()}, {"error", failure->display()}});
    co_return http_json_response(json{{"ok", false}, {"error", error_to_rpc_body(*failure)}});
  }
  log_debug("rpc", "ok", {{"cmd", request.cmd}, {"ms", elapsed_ms()}});
  // A large result is written out, and its tree freed, on the CPU pool:
  // the connections that share this loop would wait behind it.
  auto enveloping = cpu_work(std::move(data), [](CommandResult& result) { return std::move(result).success_envelope(); });
  std::string body = co_await std::move(enveloping);
  co_return http_json_text_response(std::move(body));
}

namespace {

// read_rpc_body, on the CPU pool for a large body: parsing a body of tens of
// megabytes (a long terminal_write) would hold every connection of this loop.
awaitable<std::variant<RpcRequest, HttpResponse>> read_rpc_body_off_loop(std::string body) {
  auto reading = cpu_work(std::move(body), [](std::string& text) { return read_rpc_body(std::move(text)); });
  co_return co_await std::move(reading);
}

}  // namespace

awaitable<std::optional<HttpResponse>> rpc_http_handler(AppState& state, HttpRequest& req,
                                                        ConnectionHome* connection, ReplyRoom& reply_room) {
  auto read = co_await read_rpc_body_off_loop(std::move(req.body()));
  if (auto* refusal = std::get_if<HttpResponse>(&read)) co_return std::move(*refusal);
  co_return co_await rpc_dispatch(state, std::move(std::get<RpcRequest>(read)), connection, CallEntry::Local,
                                 &reply_room);
}

awaitable<std::optional<HttpResponse>> sync_token_refusal(AppState& state, const http::fields& headers) {
  std::optional<std::string_view> header;
  if (auto it = headers.find(sync::kSyncTokenHeader); it != headers.end()) header = it->value();
  std::string presented(sync::sync_token_from_header(header));
  std::optional<AppError> refused;
  try {
    if (!state.store) throw AppError(ErrorKind::Forbidden, "服务端尚未生成同步令牌");
    co_await sync::check_sync_token(*state.store, std::move(presented));
  } catch (const AppError& e) {
    refused = e;
  }
  if (!refused) co_return std::nullopt;
  // The body is not read before the token is checked, so the command's
  // name is not known here.
  log_warn_limited("sync", "refused " + refused->text(), "同步请求被拒",
                   {{"cmd", ""}, {"code", refused->code()}, {"reason", refused->text()}});
  co_return http_json_response(json{{"ok", false}, {"error", error_to_rpc_body(*refused)}}, http::status::unauthorized);
}

awaitable<std::optional<HttpResponse>> sync_rpc_http_handler(AppState& state, HttpRequest& req,
                                                             ReplyRoom& reply_room) {
  auto read = co_await read_rpc_body_off_loop(std::move(req.body()));
  if (auto* refusal = std::get_if<HttpResponse>(&read)) co_return std::move(*refusal);
  co_return co_await rpc_dispatch(state, std::move(std::get<RpcRequest>(read)), nullptr, CallEntry::SyncPeer,
                                 &reply_room);
}

awaitable<HttpResponse> healthz_handler(AppState& state) {
  json vault = nullptr;
  if (state.vault) vault = vault::to_json(vault::vault_get_status(*state.vault));
  json web_root = nullptr;
  if (state.web_root) web_root = utf8_lossy(state.web_root->string());
  json body = {
      {"commands", state.commands.size()},
      {"commit", build_commit()},
      {"eventSubscribers", state.hub ? state.hub->event_subscriber_count() : 0},
      {"liveChannels", state.hub ? state.hub->live_channel_count() : 0},
      {"ok", true},
      {"service", "pelorix-server"},
      {"schema", store::store_schema_version()},
      {"syncOnly", state.sync_only},
      {"vault", std::move(vault)},
      {"version", build_version()},
      {"webRoot", std::move(web_root)},
  };
  co_return http_json_response(body);
}

}  // namespace pelorix
