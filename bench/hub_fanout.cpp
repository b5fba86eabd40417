// Hub throughput on loopback, next to a bare Beast WebSocket writer doing
// the same writes in the same run:
//   1. events/s fanned out to 100 /ws/events subscribers;
//   2. bytes/s of 64 KiB binary frames to one channel.
// Prints each rate and the hub/bare ratio.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "server/hub_socket.hpp"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using pelorix::awaitable;

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so the server coroutines can simply return when a peer goes away.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kSubscribers = 100;
constexpr int kEvents = 5000;
constexpr int kChunks = 4000;
// With kChunks this makes 4000 x 65536 = 262144000 bytes, or 250 MiB, for each side of the binary
// run.
constexpr std::size_t kChunkSize = 64 * 1024;

// One server on loopback: every accepted connection's header goes to `serve`.
struct Server {
  using Serve = std::function<awaitable<void>(beast::tcp_stream, http::request<http::empty_body>)>;
  // Declared first because the acceptor is built on it, and so destroyed last, after the acceptor.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  Serve serve;

  // Port 0 lets the system pick a free port, which port() reads back. The accept loop is spawned
  // before the threads start, so that run() finds work and does not return at once.
  explicit Server(Serve s) : serve(std::move(s)) {
    acceptor.open(tcp::v4());
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
    asio::co_spawn(io, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  unsigned short port() const { return acceptor.local_endpoint().port(); }
  // Must be called before the Server is destroyed, since destroying a joinable std::thread
  // terminates the program. Stopping the context makes run() return without waiting for
  // connections still open.
  void stop() {
    io.stop();
    for (auto& t : threads) t.join();
  }
  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, handle(std::move(sock)), asio::detached);
    }
  }
  // Reads the upgrade request's header and hands the stream on. The local buffer is dropped with
  // whatever else it holds, which works because a WebSocket client sends no frames before its
  // handshake is answered.
  awaitable<void> handle(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (!ec) co_await serve(std::move(stream), parser.release());
  }
};

// The baseline: accept, wait for the start signal, write `frames` frames of
// `payload`, as directly as Beast allows.
struct BareWriter {
  // A timer used as a starting signal: it is set never to expire, so a wait on it ends by
  // cancellation.
  std::shared_ptr<asio::steady_timer> gate;
  std::string payload;
  bool binary;
  int frames;
  // Atomic because connections on both server threads add to it while the main thread polls it.
  std::atomic<int> accepted{0};

  awaitable<void> operator()(beast::tcp_stream stream, http::request<http::empty_body> req) {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    ws.auto_fragment(false);  // as the hub writes: one frame per message
    auto [ec] = co_await ws.async_accept(req, kTuple);
    if (ec) co_return;
    ++accepted;
    // The result is ignored on purpose: cancellation arrives as an error code, and here that error
    // means go.
    co_await gate->async_wait(kTuple);
    ws.binary(binary);
    for (int i = 0; i < frames; ++i) {
      auto [wec, n] = co_await ws.async_write(asio::buffer(payload), kTuple);
      if (wec) co_return;
    }
    beast::flat_buffer b;
    // Returning straight after the last write would drop the socket. This read also handles the
    // client's close frame, whose answer the client waits for.
    co_await ws.async_read(b, kTuple);  // until the client leaves
  }
};

// Clients that each read `frames` messages; returns when all have.
struct Readers {
  std::vector<std::thread> threads;
  std::atomic<int> connected{0};
  // Gives each client its own thread and io_context with blocking calls. A failed connect,
  // handshake or read throws out of the thread and ends the program, so a broken run prints no
  // rate.
  Readers(unsigned short port, const std::string& path, int clients, int frames) {
    for (int c = 0; c < clients; ++c) {
      // Copies the port, path and frame count, since the path reference may not outlive the
      // constructor. The threads also use this object, so join() must come before its destruction.
      threads.emplace_back([=, this] {
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
        ws.handshake("127.0.0.1", path);
        ++connected;
        beast::flat_buffer b;
        for (int i = 0; i < frames; ++i) {
          ws.read(b);
          // Reads append to the buffer; without clearing, it would grow to hold the entire run.
          b.clear();
        }
        beast::error_code ec;
        // Takes an error code so that a failed close, after the frames have been counted, does not
        // throw.
        ws.close(websocket::close_code::normal, ec);
      });
    }
  }
  void join() {
    for (auto& t : threads) t.join();
  }
};

void wait_until(const std::function<bool()>& pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Rate of the hub doing `produce` to clients on `path`.
double hub_rate(const std::string& path, int clients, int frames, double units,
                const std::function<void(pelorix::Hub&)>& produce,
                const std::function<std::size_t(pelorix::Hub&)>& registered) {
  auto hub = pelorix::Hub::create();
  Server server([hub](beast::tcp_stream s, http::request<http::empty_body> r) {
    return pelorix::hub_serve_websocket(hub, std::move(s), std::move(r));
  });
  Readers readers(server.port(), path, clients, frames);
  // Producing must wait for the hub to register the clients: one that missed a message would keep
  // waiting for its full count, and join() would not return.
  wait_until([&] { return registered(*hub) == static_cast<std::size_t>(clients); });
  auto start = Clock::now();
  produce(*hub);
  readers.join();
  // The caller chooses the unit, events or bytes. The time runs from the first message produced
  // until the last client has read its frames and closed.
  double rate = units / seconds_since(start);
  hub->close_all();
  server.stop();
  return rate;
}

double bare_rate(int clients, int frames, double units, std::string payload, bool binary) {
  auto writer = std::make_shared<BareWriter>();
  writer->payload = std::move(payload);
  writer->binary = binary;
  writer->frames = frames;
  Server server([writer](beast::tcp_stream s, http::request<http::empty_body> r) {
    return (*writer)(std::move(s), std::move(r));
  });
  // Needs the server's context, so it comes after the Server, but must be set before Readers
  // connects, because each connection dereferences it.
  writer->gate = std::make_shared<asio::steady_timer>(server.io, Clock::time_point::max());
  Readers readers(server.port(), "/bare", clients, frames);
  wait_until([&] { return writer->accepted == clients; });
  auto start = Clock::now();
  // Cancelling completes the waits pending on the timer and so releases the writers. The clock
  // starts just before, as it does ahead of produce in the hub's run.
  asio::post(server.io, [g = writer->gate] { g->cancel(); });
  readers.join();
  double rate = units / seconds_since(start);
  server.stop();
  return rate;
}

int main() {
  const pelorix::json payload = {{"tabId", "01J0BENCHTAB0000000000000"}, {"exitCode", 0}};
  // The bare side sends this text, serialized once up front, while the hub is handed the event
  // name and payload on each call.
  const std::string event_text =
      pelorix::json_dump(pelorix::json{{"event", "terminal://exit"}, {"payload", payload}});

  // The unit is events, not deliveries: 5000 events to 100 subscribers are 500000 frames, but
  // count as 5000.
  double hub_events = hub_rate(
      "/ws/events", kSubscribers, kEvents, kEvents,
      [&](pelorix::Hub& hub) {
        for (int i = 0; i < kEvents; ++i) hub.emit_event("terminal://exit", payload);
      },
      [](pelorix::Hub& hub) { return hub.event_subscriber_count(); });
  double bare_events = bare_rate(kSubscribers, kEvents, kEvents, event_text, false);
  std::printf("events to %d subscribers: hub %.0f/s, bare %.0f/s, ratio %.2f\n", kSubscribers, hub_events,
              bare_events, hub_events / bare_events);

  const std::string chunk(kChunkSize, 'x');
  const double bytes = static_cast<double>(kChunks) * kChunkSize;
  double hub_bytes = hub_rate(
      "/ws/channel/bench", 1, kChunks, bytes,
      [&](pelorix::Hub& hub) {
        // Keep the queue short, as a terminal pump does.
        for (int i = 0; i < kChunks; ++i) {
          while (hub.channel_backlog("bench").unsent > 8 * kChunkSize) std::this_thread::yield();
          // The wait above ends once 512 KiB (8 x 64 KiB) or less is unsent, so this send can lift
          // the backlog to about 576 KiB.
          hub.send_bytes("bench", chunk);
        }
      },
      [](pelorix::Hub& hub) { return hub.live_channel_count(); });
  // Needs no such limit: each write is awaited before the next begins.
  double bare_bytes = bare_rate(1, kChunks, bytes, chunk, true);
  std::printf("binary to one channel: hub %.1f MiB/s, bare %.1f MiB/s, ratio %.2f\n", hub_bytes / (1 << 20),
              bare_bytes / (1 << 20), hub_bytes / bare_bytes);
  return 0;
}
