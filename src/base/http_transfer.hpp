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
// (through its cancellation slot, as the losing side of a `||` race),
// removes the request from the curl thread at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace pelorix {

struct OutboundRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent for POST
  std::chrono::milliseconds timeout{300'000};  // sending until the last body byte
  std::chrono::milliseconds connect_timeout{20'000};
  std::string proxy;  // empty: no proxy at all, the environment's ignored
};

// A request that failed in libcurl. `responded` tells whether a response
// status had arrived (then the body broke off) or not (nothing came back).
class TransferError : public std::runtime_error {
 public:
  TransferError(const std::string& message, bool responded) : std::runtime_error(message), responded_(responded) {}
  bool responded() const noexcept { return responded_; }

 private:
  bool responded_;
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

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pelorix
