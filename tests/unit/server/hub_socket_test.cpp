// The hub's WebSockets end to end on loopback: a tiny acceptor reads each
// request header and hands it to hub_serve_websocket, as the HTTP server
// does; the clients are plain blocking Beast WebSocket clients. Every test
// ends with close_all, which must let the server's io_context return.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "server/hub_socket.hpp"

namespace pelorix {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Completions return their error code as a value instead of throwing it, so a coroutine can end
// quietly with co_return when its socket or acceptor is closed.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Waits for a condition the server reaches on its own threads; generous,
// since it only bounds a hang.
template <class Pred>
bool eventually(Pred pred) {
  // 2000 rounds of 5 ms allow about ten seconds; the check after the loop covers a condition that
  // became true during the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct Message {
  bool binary;
  std::string data;
};

// Its io_context is never run: the calls are synchronous and block the test's thread. io_ is
// declared before ws_ because the stream is built on it and must be destroyed first.
class Client {
 public:
  Client(unsigned short port, const std::string& path, int receive_buffer = 0) {
    auto& sock = ws_.next_layer();
    sock.open(tcp::v4());
    // The size has to be set between open and connect, since TCP settles its window scaling during
    // the connection handshake; a later change could leave a larger window than asked for.
    if (receive_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    sock.connect({asio::ip::address_v4::loopback(), port});
    ws_.handshake("127.0.0.1", path);
  }
  Message read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    // got_binary describes the message just read, so it is asked after the read and before the
    // next one.
    return {ws_.got_binary(), beast::buffers_to_string(buffer.data())};
  }
  void write(const std::string& data, bool binary) {
    // The kind is a setting of the stream that stays in force for later messages, so it is set
    // again on each write.
    ws_.binary(binary);
    ws_.write(asio::buffer(data));
  }
  void close() { ws_.close(websocket::close_code::normal); }
  websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

class HubSocketTest : public ::testing::Test {
 protected:
  // Must run before anything else in a test, as TearDown uses hub_ without checking it. The hook
  // is installed before the port opens, so no socket can close unrecorded. A send buffer of 0
  // keeps the system's default.
  void start(HubOptions options = {}, int server_send_buffer = 0) {
    hub_ = Hub::create(std::move(options));
    // The hook's record belongs to the fixture: close_all in TearDown still
    // runs it after the test body has returned.
    hub_->set_channel_closed_hook([this](const std::string& id) {
      std::lock_guard lock(closed_mu_);
      closed_.push_back(id);
    });
    send_buffer_ = server_send_buffer;
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which is read back after the bind so that tests can
    // run side by side.
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the threads start: io_.run() returns at once when there is no work, and the
    // pending accept is what keeps it going.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    // With two threads, handlers of different sockets can run at the same time, so whatever they
    // share with the test needs its own lock.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // Closing the acceptor makes the pending accept fail, which ends accept_loop. Otherwise that
    // accept would keep io_ busy and the joins below would never return.
    asio::post(io_, [this] { acceptor_.close(); });
    hub_->close_all();
    for (auto& t : threads_) t.join();  // hangs if a socket survived close_all
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a socket that stays open for a whole test does
      // not hold up the next accept.
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }

  awaitable<void> serve(tcp::socket sock) {
    if (send_buffer_ > 0) sock.set_option(asio::socket_base::send_buffer_size(send_buffer_));
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    // Returning destroys the stream, which closes the connection without an answer.
    if (ec) co_return;
    co_await hub_serve_websocket(hub_, std::move(stream), parser.release());
  }

  // Raw HTTP exchange for requests that must not upgrade.
  unsigned raw_status(const std::string& request) {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect({asio::ip::address_v4::loopback(), port_});
    asio::write(sock, asio::buffer(request));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(sock, buffer, res, ec);
    // 0 stands for an answer that could not be read; it equals no HTTP status, so the comparison
    // in the test fails instead of throwing.
    return ec ? 0 : res.result_int();
  }

  // Hands out a copy made under the lock, since the hook may append from a server thread while a
  // test is polling.
  std::vector<std::string> closed() {
    std::lock_guard lock(closed_mu_);
    return closed_;
  }

  std::mutex closed_mu_;
  std::vector<std::string> closed_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  int send_buffer_ = 0;
  std::shared_ptr<Hub> hub_;
  std::vector<std::thread> threads_;
};

TEST_F(HubSocketTest, QueuedThenLiveFramesArriveInOrderWithTheirKindWhileBrowserInputIsIgnored) {
  start();
  hub_->send_json("c1", "queued");
  // The length is given because the data starts with a NUL byte; built from the literal alone, the
  // string would be empty.
  hub_->send_bytes("c1", std::string("\0\x01\xfe", 3));

  Client client(port_, "/ws/channel/c1");
  // The two frames above were sent with no socket present. Waiting for the attach makes sure the
  // third one takes the live path and not the queue.
  ASSERT_TRUE(eventually([&] { return hub_->live_channel_count() == 1; }));
  client.write("hello", false);
  client.write(std::string("\x00\xff", 2), true);
  hub_->send_json("c1", json{{"b", 1}, {"a", 2}});

  auto first = client.read();
  EXPECT_FALSE(first.binary);
  EXPECT_EQ(first.data, "\"queued\"");
  auto second = client.read();
  EXPECT_TRUE(second.binary);
  EXPECT_EQ(second.data, std::string("\0\x01\xfe", 3));
  auto third = client.read();
  EXPECT_FALSE(third.binary);
  // The keys come out sorted by name, not in the order they were written above.
  EXPECT_EQ(third.data, R"({"a":2,"b":1})");

  client.close();
  EXPECT_TRUE(eventually([&] { return hub_->live_channel_count() == 0; }));
}

TEST_F(HubSocketTest, EventReachesEverySubscriberAndCountsFollowTheSockets) {
  start();
  Client a(port_, "/ws/events");
  Client b(port_, "/ws/events");
  // The count changes on the server's threads, so the event is held back until both sockets are
  // registered.
  ASSERT_TRUE(eventually([&] { return hub_->event_subscriber_count() == 2; }));

  hub_->emit_event("layout://changed", json{{"revision", 2}});
  const std::string want = R"({"event":"layout://changed","payload":{"revision":2}})";
  EXPECT_EQ(a.read().data, want);
  EXPECT_EQ(b.read().data, want);

  a.close();
  EXPECT_TRUE(eventually([&] { return hub_->event_subscriber_count() == 1; }));
}

TEST_F(HubSocketTest, SecondSocketTakesOverAndTheFirstOnesCloseDoesNotDetachIt) {
  start();
  Client first(port_, "/ws/channel/tab");
  ASSERT_TRUE(eventually([&] { return hub_->live_channel_count() == 1; }));
  Client second(port_, "/ws/channel/tab");
  // Both sockets name the same channel, so the number of sockets is what shows that the second has
  // arrived.
  ASSERT_TRUE(eventually([&] { return hub_->open_socket_count() == 2; }));
  hub_->send_json("tab", 1);
  EXPECT_EQ(second.read().data, "1");

  first.close();
  ASSERT_TRUE(eventually([&] { return hub_->open_socket_count() == 1; }));  // its detach has run
  hub_->send_json("tab", 2);
  EXPECT_EQ(second.read().data, "2");
  // The hook reports the end of a channel, not of a socket: the first socket's close stays silent
  // because the second one holds the channel by then.
  EXPECT_TRUE(closed().empty());
  EXPECT_EQ(hub_->live_channel_count(), 1u);

  second.close();
  EXPECT_TRUE(eventually([&] { return closed() == std::vector<std::string>{"tab"}; }));
}

TEST_F(HubSocketTest, PassingTheCapClosesWithPolicyViolationThroughTheNormalDetach) {
  HubOptions options;
  options.socket_unsent_cap = 64 * 1024;
  start(options);
  Client client(port_, "/ws/channel/big");
  ASSERT_TRUE(eventually([&] { return hub_->live_channel_count() == 1; }));

  // 65537 bytes against a cap of 65536: a single message passes it by one byte, with nothing else
  // waiting.
  hub_->send_bytes("big", std::string(64 * 1024 + 1, 'x'));
  beast::flat_buffer buffer;
  beast::error_code ec;
  client.ws().read(buffer, ec);
  // The first read already reports the close, so the oversized message itself was not delivered.
  EXPECT_EQ(ec, websocket::error::closed);
  // 1008: some client libraries refuse 1013 as a protocol error.
  EXPECT_EQ(client.ws().reason().code, websocket::close_code::policy_error);
  EXPECT_TRUE(eventually([&] { return closed() == std::vector<std::string>{"big"}; }));
}

TEST_F(HubSocketTest, SocketThatStopsReadingIsCutWhileOthersKeepReceiving) {
  HubOptions options;
  options.socket_unsent_cap = 256 * 1024;
  // Small buffers on both ends limit what the kernel can absorb for the stalled socket, so unsent
  // bytes soon pile up in the hub, where the cap counts them.
  start(options, 16 * 1024);
  Client stalled(port_, "/ws/channel/stalled", 16 * 1024);
  Client reader(port_, "/ws/channel/reader");
  ASSERT_TRUE(eventually([&] { return hub_->live_channel_count() == 2; }));

  const std::string chunk(16 * 1024, 'x');
  int sent = 0;
  // Far more than the cap plus both kernel buffers; the stalled socket
  // overflows somewhere in here.
  for (; sent < 200; ++sent) {
    hub_->send_bytes("stalled", chunk);
    hub_->send_bytes("reader", chunk);
    // Reading after every send keeps this socket's backlog near one chunk, far below the cap, and
    // shows that the stalled neighbour does not block it. At most 200 chunks of 16 KiB are sent,
    // 3200 KiB against a cap of 256 KiB.
    ASSERT_EQ(reader.read().data.size(), chunk.size());
  }
  ASSERT_TRUE(eventually([&] { return closed() == std::vector<std::string>{"stalled"}; }));
  EXPECT_EQ(hub_->live_channel_count(), 1u);
  hub_->send_json("reader", "still here");
  EXPECT_EQ(reader.read().data, "\"still here\"");
}

// Linux only, through /proc. The iterator's own descriptor may be counted too, but equally in each
// call, so comparing two results stays fair.
std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(HubSocketTest, ConnectDisconnectCyclesLeaveNothingBehind) {
  start();
  auto cycle = [&](int i) {
    Client events(port_, "/ws/events");
    // Seven ids are used in turn, so a channel id comes back after its earlier socket has gone.
    Client channel(port_, "/ws/channel/cycle-" + std::to_string(i % 7));
    ASSERT_TRUE(eventually([&] { return hub_->open_socket_count() == 2; }));
    events.close();
    channel.close();
    // Waiting for zero keeps the cycles apart; a leftover socket would spoil the next cycle's wait
    // for exactly two.
    ASSERT_TRUE(eventually([&] { return hub_->open_socket_count() == 0; }));
  };
  // A first cycle before the baseline lets descriptors that are opened once and kept count as
  // already there.
  cycle(0);
  const auto before = open_descriptor_count();
  for (int i = 1; i <= 300; ++i) cycle(i);
  EXPECT_TRUE(eventually([&] { return open_descriptor_count() <= before; }));
  EXPECT_EQ(hub_->event_subscriber_count(), 0u);
  EXPECT_EQ(hub_->live_channel_count(), 0u);
}

TEST_F(HubSocketTest, RequestsThatAreNotUpgradesAreRefused) {
  start();
  // A complete, valid set of upgrade headers, so that the 405 and 404 below can only come from the
  // method and the target.
  const std::string upgrade_headers =
      "Host: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  struct Case {
    std::string request;
    unsigned status;
  };
  std::vector<Case> cases{
      {"GET /ws/events HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"POST /ws/events HTTP/1.1\r\n" + upgrade_headers, 405},
      {"GET /ws/channel/ HTTP/1.1\r\n" + upgrade_headers, 404},
      {"GET /ws/events HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       426},
  };
  // A key that is not the Base64 of exactly 16 bytes.
  for (const char* key : {"", "dGhlIHNhbXBsZSBub25j", "dGhlIHNhbXBsZSBub25jZSE=", "dGhlIHNhbXBsZSBub25jZQ",
                          "dGhlIHNhbXBsZSBub25jZR==", "dGhl*HNhbXBsZSBub25jZQ=="}) {
    // In list order: no key, 20 characters that give 15 bytes, 24 with one '=' that give 17,
    // missing padding, leftover bits set in the last character, and a character outside the
    // alphabet.
    cases.push_back({std::string("GET /ws/events HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                 "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ") + key + "\r\n\r\n",
                     400});
  }
  // Each key would pass alone; the repeated header is what gets the request refused, even though
  // both values agree.
  cases.push_back({"GET /ws/events HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                   400});
  for (const auto& c : cases) EXPECT_EQ(raw_status(c.request), c.status) << c.request;
  EXPECT_EQ(hub_->event_subscriber_count(), 0u);
}

}  // namespace
}  // namespace pelorix
