// lookup_host: a name lookup that ends when its caller is cancelled.
//
// Asio's resolver runs getaddrinfo on a thread of its own and takes no
// per-operation cancellation, so a lookup that loses a race against a
// deadline would hold the race until the lookup gave up by itself (a DNS
// server that never answers: several seconds per server). This one cancels
// the resolver from the cancellation slot; the lookup then completes with
// operation_aborted at once.
#pragma once

#include <string>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/runtime.hpp"

namespace pelorix {

// `resolver` must outlive the call; `token` as for async_resolve.
template <class Token>
auto lookup_host(asio::ip::tcp::resolver& resolver, std::string host, std::string service, Token&& token) {
  using Results = asio::ip::tcp::resolver::results_type;
  return asio::async_initiate<Token, void(boost::system::error_code, Results)>(
      [&resolver](auto handler, std::string host, std::string service) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
        auto ex = asio::get_associated_executor(handler, resolver.get_executor());
        // The slot is cleared before the caller resumes, so a later
        // cancellation never reaches a resolver that may be gone.
        resolver.async_resolve(host, service,
                               asio::bind_executor(ex, [h = std::move(handler), slot](boost::system::error_code ec,
                                                                                     Results results) mutable {
                                 if (slot.is_connected()) slot.clear();
                                 std::move(h)(ec, std::move(results));
                               }));
      },
      token, std::move(host), std::move(service));
}

}  // namespace pelorix
