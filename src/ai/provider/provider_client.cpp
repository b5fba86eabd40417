#include "ai/provider/provider_client.hpp"

#include <algorithm>
#include <chrono>

#include <boost/url/parse.hpp>

#include "base/ascii.hpp"
#include "ai/provider/chat_reply.hpp"
#include "ai/provider/chat_request.hpp"
#include "ai/provider/error_body.hpp"
#include "ai/provider/http_status.hpp"
#include "base/http_transfer.hpp"
#include "ai/provider/reply_limit.hpp"
#include "records/checked_members.hpp"
#include "records/json_text.hpp"
#include "base/error.hpp"
#include "base/heap_return.hpp"
#include "base/log.hpp"
#include "base/race.hpp"

namespace pelorix::ai {
namespace {

using namespace std::chrono_literals;

// The client's own limits, and the shorter ones of single requests.
constexpr std::chrono::milliseconds kRequestTimeout = 300s;
constexpr std::chrono::milliseconds kConnectTimeout = 20s;
constexpr std::chrono::milliseconds kWholeTimeout = 180s;
constexpr std::chrono::milliseconds kModelsTimeout = 15s;
constexpr std::size_t kErrorBodyLimit = 500;
constexpr std::size_t kModelsBodyLimit = 300;
constexpr std::string_view kLogTarget = "pelorix_lib::ai::provider::openai_compat";

[[noreturn]] void fail(std::string text) { throw AppError(ErrorKind::AiProvider, std::move(text)); }

// The body is cleaned of credentials before it is cut and quoted: the
// error text is logged and shown.
[[noreturn]] void fail_http(const ProviderClient& client, long status, std::string_view body, std::size_t limit) {
  fail("HTTP " + http_status_text(status) + ": " + provider_error_body(body, client.config().api_key.view(), limit));
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// A failure of the stream that the whole-body request may still mend.
struct StreamFailed {
  AppError error;
};

OutboundRequest request_for(const ProviderClient& client, std::string method, std::string_view path,
                        std::chrono::milliseconds timeout) {
  OutboundRequest r;
  r.method = std::move(method);
  r.url = provider_url(client.config(), path);
  if (auto auth = provider_auth_header(client.config())) r.headers.push_back(std::move(*auth));
  if (r.method == "POST") r.headers.push_back("Content-Type: application/json");
  r.timeout = std::min(timeout, kRequestTimeout);
  r.connect_timeout = kConnectTimeout;
  r.proxy = client.proxy_url();
  return r;
}

std::unique_ptr<HttpTransfer> start(OutboundRequest request) {
  try {
    return std::make_unique<HttpTransfer>(std::move(request));
  } catch (const TransferError& e) {
    fail(std::string("请求失败: ") + e.what());
  }
}

// Counts what one request brought back and, once a large reply's buffers
// are freed, gives the heap back to the system. Declared before them, so
// it goes last.
struct ReplyBytes {
  std::size_t bytes = 0;
  ~ReplyBytes() { return_freed_memory(bytes); }
};

struct WholeReply {
  long status = 0;
  std::string body;
};

// The rest of a reply body after `body`, within the reply limit.
awaitable<std::string> read_rest(HttpTransfer& transfer, ReplyBytes& counted, std::string body = {}) {
  counted.bytes += body.size();
  for (;;) {
    auto chunk = co_await transfer.next_chunk();
    if (!chunk) co_return body;
    counted.bytes += chunk->size();
    if (chunk->size() > kMaxReplyBytes - body.size()) throw reply_too_large();
    append_reply_bytes(body, *chunk);
  }
}

// Sends and reads the whole body; a body that breaks off reads as empty.
awaitable<WholeReply> fetch_whole(OutboundRequest request, ReplyBytes& counted) {
  auto transfer = start(std::move(request));
  WholeReply reply;
  try {
    reply.body = co_await read_rest(*transfer, counted);
  } catch (const TransferError& e) {
    if (!e.responded()) fail(std::string("请求失败: ") + e.what());
    reply.body.clear();
  }
  reply.status = transfer->status();
  co_return reply;
}

// The body's checked text, read member by member afterwards: a reply is
// never built as a tree.
records::CheckedView checked_reply(std::string_view body, std::string_view stage) {
  try {
    return records::CheckedView(records::check_text(body));
  } catch (const records::ReadError& e) {
    fail(std::string(stage) + e.what());
  }
}

awaitable<ChatResult> whole_attempt(const ProviderClient& client, const std::vector<ChatMessage>& messages,
                                    const std::vector<ToolSpec>& tools) {
  ReplyBytes counted;
  OutboundRequest request = request_for(client, "POST", "/chat/completions", kWholeTimeout);
  request.body = build_whole_request_body(client.config(), messages, tools);
  auto reply = co_await fetch_whole(std::move(request), counted);
  if (!is_success(reply.status)) fail_http(client, reply.status, reply.body, kErrorBodyLimit);
  co_return parse_whole_reply(checked_reply(reply.body, "响应不是 JSON: "));
}

// The streamed attempt. Failures before or while reading the stream are
// StreamFailed; a body that never held a "data: " line but is JSON is read
// as a whole reply in place (its AiProvider error, if any, is final).
awaitable<ChatResult> stream_attempt(const ProviderClient& client, const std::vector<ChatMessage>& messages,
                                     const std::vector<ToolSpec>& tools, ChatStreamSink& sink) {
  ReplyBytes counted;
  OutboundRequest request = request_for(client, "POST", "/chat/completions", kRequestTimeout);
  request.body = build_chat_request_body(client.config(), messages, tools);
  std::unique_ptr<HttpTransfer> transfer;
  try {
    transfer = start(std::move(request));
  } catch (const AppError& e) {
    throw StreamFailed{e};
  }
  std::optional<std::string> chunk;
  std::optional<AppError> broke;
  try {
    chunk = co_await transfer->next_chunk();
  } catch (const TransferError& e) {
    if (!e.responded()) broke = AppError(ErrorKind::AiProvider, std::string("请求失败: ") + e.what());
    else if (is_success(transfer->status())) broke = AppError(ErrorKind::AiProvider, std::string("流中断: ") + e.what());
    else chunk.reset();  // an error body that broke off reads as empty
  }
  if (broke) throw StreamFailed{*broke};
  if (!is_success(transfer->status())) {
    std::string body;
    if (chunk) {
      try {
        body = co_await read_rest(*transfer, counted, std::move(*chunk));
      } catch (const TransferError&) {
        body.clear();
      }
    }
    try {
      fail_http(client, transfer->status(), body, kErrorBodyLimit);
    } catch (const AppError& e) {
      throw StreamFailed{e};
    }
  }

  // Past the reply limit the call ends here: a whole-body request would
  // bring back at least as much.
  StreamReply reply(sink);
  while (chunk) {
    counted.bytes += chunk->size();
    if (!reply.feed(*chunk)) break;
    try {
      chunk = co_await transfer->next_chunk();
    } catch (const TransferError& e) {
      broke = AppError(ErrorKind::AiProvider, std::string("流中断: ") + e.what());
    }
    if (broke) throw StreamFailed{*broke};
  }
  co_return reply.finish();
}

awaitable<ChatResult> run_chat(const ProviderClient& client, const std::vector<ChatMessage>& messages,
                               const std::vector<ToolSpec>& tools, ChatStreamSink& sink) {
  if (!client.config().stream) co_return co_await whole_attempt(client, messages, tools);
  std::optional<AppError> failure;
  try {
    co_return co_await stream_attempt(client, messages, tools, sink);
  } catch (const StreamFailed& f) {
    failure = f.error;
  }
  log_warn(kLogTarget, "流式请求失败，降级整块请求", {{"error", failure->display()}});
  co_return co_await whole_attempt(client, messages, tools);
}

// The proxy URL handed to curl: a text without a scheme is an HTTP proxy.
std::string proxy_url_of(const std::optional<std::string>& proxy) {
  if (!proxy || proxy->empty()) return {};
  std::string url = proxy->find("://") == std::string::npos ? "http://" + *proxy : *proxy;
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) fail("代理配置无效: " + parsed.error().message());
  std::string scheme = ascii_lower(parsed->scheme());
  static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes))
    fail("代理配置无效: 不支持的代理协议 " + scheme);
  if (parsed->host().empty()) fail("代理配置无效: 缺少主机");
  return url;
}

}  // namespace

ProviderClient provider_http_client(ProviderConfig config) {
  std::string proxy = proxy_url_of(config.proxy);
  return ProviderClient(std::move(config), std::move(proxy));
}

awaitable<ChatResult> chat_completion(const ProviderClient& client, const std::vector<ChatMessage>& messages,
                                      const std::vector<ToolSpec>& tools, ChatStreamSink& sink,
                                      const CancelToken& cancel) {
  if (!cancel) co_return co_await run_chat(client, messages, tools, sink);
  if (cancel->raised()) throw ChatCancelled{};
  // A failed request ends the race at once;
  // a request that loses to the cancellation is cancelled at its wait,
  // which removes it from the curl thread.
  auto outcome = co_await race(run_chat(client, messages, tools, sink), cancel->wait());
  if (outcome.index() == 1) throw ChatCancelled{};
  co_return std::move(std::get<0>(outcome));
}

awaitable<std::vector<std::string>> list_provider_models(const ProviderClient& client) {
  ReplyBytes counted;
  OutboundRequest request = request_for(client, "GET", "/models", kModelsTimeout);
  auto reply = co_await fetch_whole(std::move(request), counted);
  if (!is_success(reply.status)) fail_http(client, reply.status, reply.body, kModelsBodyLimit);
  const records::CheckedView listing = checked_reply(reply.body, "模型列表不是 JSON: ");
  std::vector<std::string> ids;
  auto data = records::member_of(listing, "data");
  if (!data || data->type() != records::JType::Array) co_return ids;
  data->for_each_element([&](const records::CheckedView& model) {
    if (auto id = records::text_of(records::member_of(model, "id"))) ids.push_back(std::move(*id));
  });
  co_return ids;
}

awaitable<std::optional<std::string>> probe_provider(const ProviderClient& client) {
  const std::vector<ChatMessage> ping{chat_message_user("ping")};
  const std::vector<ToolSpec> no_tools;
  ChatResult reply;
  try {
    reply = co_await whole_attempt(client, ping, no_tools);
  } catch (const AppError& e) {
    co_return e.display();
  }
  if (reply.content.empty() && reply.tool_calls.empty()) co_return std::string("模型返回为空");
  co_return std::nullopt;
}

}  // namespace pelorix::ai
