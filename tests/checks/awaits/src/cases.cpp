// The cases scripts/check-awaits must judge: each line marked "flagged"
// must be reported, and no other. Read by `scripts/check-cases awaits`.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::awaitable;

struct Plain {
  int x;
};
struct Packet {
  explicit Packet(std::string n) : name(std::move(n)) {}
  std::string name;
};
struct Options {
  std::string label;
  int tries = 0;
};
struct PendingReply {
  std::shared_ptr<int> slot;
  awaitable<int> get();
};

awaitable<int> look(const std::string& s);
awaitable<int> take(std::string s);
awaitable<int> send_packet(const Packet& p);
awaitable<int> send_plain(Plain p);
awaitable<int> send_options(Options o);
awaitable<int> wait_for(std::chrono::milliseconds d);
awaitable<int> count(std::size_t n);
awaitable<int> serve(const std::filesystem::path& p);
awaitable<int> run(std::function<int()> f);
template <class F>
awaitable<int> offload(F f) {
  co_return f();
}
PendingReply start(std::string packet);
#define SEND(x) look(x + "!")

awaitable<void> cases(std::string a, std::string b, std::filesystem::path dir, std::string name,
                      std::vector<std::string> v, std::size_t n, bool ok, int k) {
  // Owning temporaries, however they are spelled.
  co_await look(a + b);                          // flagged
  co_await serve(dir / name);                    // flagged
  co_await look(a.substr(1));                    // flagged
  co_await look(v.front() + v.back());           // flagged
  co_await send_packet(Packet(name));            // flagged
  co_await look("text");                         // flagged
  co_await SEND(a);                              // flagged
  co_await start(std::move(name)).get();         // flagged
  co_await offload([a] { return int(a.size()); });  // flagged
  co_await offload([p = std::move(b)] { return int(p.size()); });  // flagged
  co_await offload([=] { return int(a.size()); });  // flagged
  co_await run([a] { return int(a.size()); });   // flagged
  co_await send_options({a, 1});                 // flagged
  co_await send_options(Options{a});             // flagged
  int r = ok ? co_await count(1) : co_await count(2);  // flagged

  // Values with nothing to destroy, and what a call takes from a named value.
  co_await send_plain(Plain{1});
  co_await wait_for(std::chrono::milliseconds{5});
  co_await count({n});
  co_await look(a);
  co_await take(a);
  co_await take(std::move(a));
  co_await offload([&] { return int(std::string("x").size() + a.size()); });
  co_await offload([k] { return k; });
  co_await offload([this_k = k] { return this_k; });
  auto op = take(std::string("named first"));
  r += co_await std::move(op);
  r += co_await count(co_await count(n));
  (void)r;
}
