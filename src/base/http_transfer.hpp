// HttpTransfer: one outbound HTTP request run by libcurl on the process's
// curl thread, its reply body handed to a coroutine chunk by chunk.
//
// The curl thread (made on first use) owns a curl multi handle and every
// easy handle in it; other threads reach it only by posting work to it, so
// no easy handle is touched from two threads. It posts progress back to the
// awaiting coroutine's executor. Reading is pulled: when more than
// kMaxQueuedBody bytes wait unread, the transfer is paused (the peer's TCP
// window closes) until the reader catches up.
//
// Dropping the HttpTransfer, or cancelling a next_chunk() in progress
// (through its cancellation slot, as the losing side of a race), removes
// the request from the curl thread at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.hpp"

namespace pelorix {

// A connection cache of its own for the requests that name it: they reuse
// each other's connections, and no other request ever gets one of them. For
// peers that authenticate the TCP connection itself (NTLM), where a
// connection carrying one login must not serve anybody else's request. Its
// connections are closed once the last request and the last holder let go.
struct HttpConnectionCache;
std::shared_ptr<HttpConnectionCache> new_http_connection_cache();

struct OutboundRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent for POST
  std::chrono::milliseconds timeout{300'000};  // sending until the last body byte
  std::chrono::milliseconds connect_timeout{20'000};
  std::string proxy;  // empty: no proxy at all, the environment's ignored
  bool verify_tls = true;
  bool follow_redirects = true;
  std::shared_ptr<HttpConnectionCache> connections;  // none: the process-wide cache
};

// A request that failed in libcurl. `responded` tells whether a response
// status had arrived (then the body broke off) or not (nothing came back).
// what() is libcurl's detailed text; summary() its short text for the kind
// of failure.
class TransferError : public std::runtime_error {
 public:
  TransferError(const std::string& message, bool responded, bool timed_out = false, std::string summary = {})
      : std::runtime_error(message), responded_(responded), timed_out_(timed_out), summary_(std::move(summary)) {
    if (summary_.empty()) summary_ = message;
  }
  bool responded() const noexcept { return responded_; }
  bool timed_out() const noexcept { return timed_out_; }
  const std::string& summary() const noexcept { return summary_; }

 private:
  bool responded_;
  bool timed_out_;
  std::string summary_;
};

class HttpTransfer {
 public:
  static constexpr std::size_t kMaxQueuedBody = 1 << 20;

  // Starts the request; throws TransferError when libcurl cannot be loaded.
  explicit HttpTransfer(OutboundRequest request);
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // The next piece of the reply body, or none once it has ended. Throws
  // TransferError when the request fails.
  awaitable<std::optional<std::string>> next_chunk();
  // The response status; 0 until the first chunk or the end was seen.
  long status() const;

  // What follows is known once next_chunk() has answered none.
  // The values of the final response's header `name` (any case), trimmed,
  // in the order they came.
  std::vector<std::string> header_values(std::string_view name) const;
  // Whether the request had to open a TCP connection rather than reuse one.
  bool opened_connection() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pelorix
