// The system's one client of an AI provider: OpenAI-compatible chat
// completions over HTTP(S), streamed as server-sent events or as one whole
// reply, plus the model listing and the reachability probe that the provider
// commands use.
//
// A ProviderClient is built per job or command from a copy of the live
// configuration, so a later change of the live settings never reaches a
// running job. Requests run on the curl thread (base/http_transfer.hpp); the
// calling coroutine only awaits their progress.
//
// Every failure is AppError(AiProvider) whose text names the stage:
// "请求失败: …", "HTTP 401 Unauthorized: …", "流中断: …", "响应不是 JSON: …",
// "响应缺少 choices". Cancellation is not a failure: it throws ChatCancelled.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/provider/chat_stream_sink.hpp"
#include "ai/provider/chat_types.hpp"
#include "records/ai_records.hpp"
#include "base/runtime.hpp"
#include "base/async_event.hpp"

namespace pelorix::ai {

using records::ProviderConfig;

// A job's cancellation: once raised, a model call in flight is abandoned at
// once (its request removed from the curl thread) and emits nothing more.
using CancelToken = std::shared_ptr<AsyncEvent>;

// Thrown by chat_completion when its CancelToken fired first.
struct ChatCancelled : std::exception {
  const char* what() const noexcept override { return "已取消"; }
};

class ProviderClient {
 public:
  const ProviderConfig& config() const { return config_; }
  // The proxy URL every request goes through; empty for none.
  const std::string& proxy_url() const { return proxy_url_; }

 private:
  friend ProviderClient provider_http_client(ProviderConfig config);
  ProviderClient(ProviderConfig config, std::string proxy_url)
      : config_(std::move(config)), proxy_url_(std::move(proxy_url)) {}
  ProviderConfig config_;
  std::string proxy_url_;
};

// Takes the configuration over. Fails with "代理配置无效: {}" for a proxy
// text that is not a proxy URL (one without a scheme is read as http://);
// an absent or empty proxy means none, not even the environment's.
ProviderClient provider_http_client(ProviderConfig config);

// One model call: the messages and the offered tools (may be empty). When
// the configuration streams, pieces go to `sink` as they arrive and a
// stream that fails to start, answers outside 2xx or breaks is retried once
// as a whole-body request (one WARN log line); events already sent stay
// sent. Not streaming: one whole-body request, nothing sent to the sink.
// A raised `cancel` (none: not cancellable) ends the call with
// ChatCancelled and no fallback.
awaitable<ChatResult> chat_completion(const ProviderClient& client, const std::vector<ChatMessage>& messages,
                                      const std::vector<ToolSpec>& tools, ChatStreamSink& sink,
                                      const CancelToken& cancel = {});

// The model ids the provider lists at `/models`, in its order (15 s limit).
awaitable<std::vector<std::string>> list_provider_models(const ProviderClient& client);

// One non-streamed "ping" chat request without tools (180 s limit). None
// when the reply is usable; else why not, as the user reads it: the
// AiProvider error's display text, or "模型返回为空" when the first choice
// has neither content nor tool calls.
awaitable<std::optional<std::string>> probe_provider(const ProviderClient& client);

}  // namespace pelorix::ai
