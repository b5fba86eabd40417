// The reference for the RPC bench: a bare Beast HTTP server on the same
// runtime shape (one io_context on N threads) that answers every request
// with the bytes `/rpc app_platform` returns, doing no parsing or dispatch.
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Serves one connection as a single coroutine, one request after another, so a response is written
// in full before the next request is read. The buffer lives outside the loop because a read can
// pick up bytes beyond the current request, and the next pass needs them.
asio::awaitable<void> serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    // Errors come back as values here, so a client closing between requests ends the coroutine
    // quietly.
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"data":"linux","ok":true})";
    res.keep_alive(req.keep_alive());
    // Must follow the body assignment: it derives Content-Length from the body, 26 bytes here.
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> listen(tcp::acceptor acceptor) {
  for (;;) {
    // Each connection gets its own strand, so its handlers never overlap though several threads
    // run the context.
    const auto strand = asio::make_strand(acceptor.get_executor());
    auto socket = co_await acceptor.async_accept(strand, asio::use_awaitable);
    asio::co_spawn(socket.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_bare_http PORT\n");
    return 2;
  }
  // hardware_concurrency() may return 0, hence the floor.
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
  // Spawned before any run(), which would return at once without work.
  asio::co_spawn(io, listen(std::move(acceptor)), asio::detached);
  std::vector<std::thread> pool;
  // Counts from 1 because main is the last runner: 8 threads means 7 here.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
}
