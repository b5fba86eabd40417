// The Redis connection is hiredis's asynchronous context driven by the I/O
// context: hiredis asks for read and write readiness through its event
// hooks (addRead, delRead, addWrite, delWrite, cleanup) and we answer with
// waits on the socket, so no thread ever blocks on a server.
//
// Invariants:
// - Everything that touches a context (hiredis calls, the hooks, the waits'
//   handlers) runs on the link's strand; the I/O context has many threads
//   and hiredis has no locks.
// - hiredis owns the socket: the descriptor we wait on is released, never
//   closed, in the cleanup hook, which hiredis calls just before it frees
//   the context and closes the fd.
// - A link stays alive while a wait, a timer or a command is outstanding
//   (each holds it); RedisConnection's destructor drops the context, which
//   ends them all.
// - Completions are posted to the waiting coroutine's executor, never run
//   inside a hiredis callback, so no coroutine re-enters hiredis from there.
// - Names are resolved by Asio before hiredis sees an address: hiredis
//   would call getaddrinfo itself, blocking the I/O thread.
#include "db/redis_connection.hpp"

#include <hiredis/async.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "db/redis_client_error.hpp"
#include "server/error.hpp"

namespace pelorix::db {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using ReplyHandler = asio::any_completion_handler<void(std::exception_ptr, RedisReply)>;
using ConnectHandler = asio::any_completion_handler<void(std::string)>;  // empty: connected

namespace {

constexpr std::string_view kTimedOut = "Connection timed out";
constexpr std::string_view kClosed = "Connection closed";

RedisReply from_hiredis(const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_INTEGER: return RedisReply::of_integer(r.integer);
    case REDIS_REPLY_STRING: return RedisReply::bulk(std::string(r.str, r.len));
    case REDIS_REPLY_STATUS: return RedisReply::status(std::string(r.str, r.len));
    case REDIS_REPLY_ERROR: return RedisReply::error(std::string_view(r.str, r.len));
    case REDIS_REPLY_ARRAY: {
      std::vector<RedisReply> items;
      items.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) items.push_back(from_hiredis(*r.element[i]));
      return RedisReply::array(std::move(items));
    }
    default: return RedisReply::nil();
  }
}

// Runs `h` with `args` on its own executor, later (never inside the
// hiredis call that is running now).
template <class Handler, class Strand, class... Args>
void complete_later(Handler h, const Strand& strand, Args... args) {
  auto ex = asio::get_associated_executor(h, strand);
  asio::post(strand, asio::bind_executor(ex, [h = std::move(h), ... args = std::move(args)]() mutable {
               std::move(h)(std::move(args)...);
             }));
}

}  // namespace

class RedisLink : public std::enable_shared_from_this<RedisLink> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  RedisLink(const asio::any_io_executor& ex, std::optional<std::chrono::milliseconds> response_timeout)
      : strand_(asio::make_strand(ex)), socket_(strand_), response_timeout_(response_timeout) {}
  ~RedisLink() {
    if (ac_) redisAsyncFree(ac_);
  }

  const Strand& strand() const { return strand_; }

  std::optional<Clock::time_point> response_deadline() const {
    if (!response_timeout_) return std::nullopt;
    return Clock::now() + *response_timeout_;
  }

  // On the strand. Starts connecting to one address; `done` gets the empty
  // text once connected, the failure text otherwise.
  void connect(const tcp::endpoint& at, std::optional<Clock::time_point> deadline, ConnectHandler done) {
    std::string ip = at.address().to_string();
    ac_ = redisAsyncConnect(ip.c_str(), at.port());
    if (!ac_ || ac_->err) {
      std::string why = ac_ && ac_->errstr ? ac_->errstr : "Out of memory";
      if (ac_) redisAsyncFree(ac_);
      ac_ = nullptr;
      return complete_later(std::move(done), strand_, why);
    }
    boost::system::error_code ec;
    socket_.assign(ac_->c.fd, ec);
    if (ec) {
      redisAsyncFree(ac_);  // no hooks yet: the context closes its own fd
      ac_ = nullptr;
      return complete_later(std::move(done), strand_, ec.message());
    }
    ac_->data = this;
    ac_->ev.data = this;
    ac_->ev.addRead = [](void* p) { static_cast<RedisLink*>(p)->want(true, true); };
    ac_->ev.delRead = [](void* p) { static_cast<RedisLink*>(p)->want(true, false); };
    ac_->ev.addWrite = [](void* p) { static_cast<RedisLink*>(p)->want(false, true); };
    ac_->ev.delWrite = [](void* p) { static_cast<RedisLink*>(p)->want(false, false); };
    ac_->ev.cleanup = [](void* p) { static_cast<RedisLink*>(p)->forget_context(); };
    connecting_.emplace(std::move(done));
    if (deadline) {
      auto timer = std::make_shared<asio::steady_timer>(strand_, *deadline);
      timer->async_wait([self = shared_from_this(), timer](boost::system::error_code ec) {
        if (!ec && self->connecting_) self->drop(std::string(kTimedOut));
      });
      connect_timer_ = timer;
    }
    // Connected is signalled by the first write readiness, which this asks for.
    redisAsyncSetConnectCallback(ac_, &RedisLink::on_connect);
  }

  // On the strand. Sends one command; its reply (or the failure) goes to `h`.
  void send(std::vector<std::string> args, std::optional<Clock::time_point> deadline, std::string_view timeout_text,
            ReplyHandler h) {
    if (!ac_) return complete_later(std::move(h), strand_, failure_exception(), RedisReply{});
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto pending = std::make_unique<Pending>(Pending{std::move(h), shared_from_this(), nullptr, nullptr});
    if (redisAsyncCommandArgv(ac_, &RedisLink::on_reply, pending.get(), static_cast<int>(argv.size()), argv.data(),
                              lens.data()) != REDIS_OK)
      return complete_later(std::move(pending->handler), strand_, failure_exception(), RedisReply{});
    if (deadline) {
      // The timer outlives the command only to learn it is no longer wanted.
      auto answered = std::make_shared<bool>(false);
      auto timer = std::make_shared<asio::steady_timer>(strand_, *deadline);
      timer->async_wait([self = shared_from_this(), timer, answered, text = std::string(timeout_text)](
                            boost::system::error_code ec) {
        if (!ec && !*answered) self->drop(text);
      });
      pending->answered = std::move(answered);
      pending->timer = std::move(timer);
    }
    pending.release();  // hiredis holds it until the reply callback
  }

  // On the strand. Closes the context; waiting commands fail with `why`
  // (or the failure that came first).
  void drop(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    if (connecting_) {
      if (connect_timer_) connect_timer_->cancel();
      complete_later(std::move(*connecting_), strand_, failure_);
      connecting_.reset();
    }
    if (ac_) redisAsyncFree(ac_);  // runs the waiting callbacks, then the cleanup hook
  }

 private:
  struct Pending {
    ReplyHandler handler;
    std::shared_ptr<RedisLink> link;
    std::shared_ptr<bool> answered;
    std::shared_ptr<asio::steady_timer> timer;
  };

  static void on_connect(const redisAsyncContext* ac, int status) {
    auto* self = static_cast<RedisLink*>(ac->data);
    if (!self->connecting_) return;
    if (self->connect_timer_) self->connect_timer_->cancel();
    std::string why;
    if (status != REDIS_OK) why = ac->c.errstr[0] ? ac->c.errstr : "Connection failed";
    complete_later(std::move(*self->connecting_), self->strand_, why);
    self->connecting_.reset();
  }

  static void on_reply(redisAsyncContext* ac, void* reply, void* privdata) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(privdata));
    if (p->answered) *p->answered = true;
    if (p->timer) p->timer->cancel();
    auto* self = p->link.get();
    if (!reply) {
      // The context is going away: our own reason first, else hiredis's.
      if (self->failure_.empty() && ac->err && ac->errstr) self->failure_ = ac->errstr;
      return complete_later(std::move(p->handler), self->strand_, self->failure_exception(), RedisReply{});
    }
    complete_later(std::move(p->handler), self->strand_, std::exception_ptr{},
                   from_hiredis(*static_cast<redisReply*>(reply)));
  }

  std::exception_ptr failure_exception() const {
    return std::make_exception_ptr(RedisError(failure_.empty() ? std::string(kClosed) : failure_));
  }

  // hiredis wants (or no longer wants) to know when the socket is readable
  // or writable. Idempotent, as hiredis requires; a wait already armed is
  // kept, and its handler checks the wish again.
  void want(bool read, bool on) {
    (read ? want_read_ : want_write_) = on;
    bool& armed = read ? read_armed_ : write_armed_;
    if (!on || armed || !socket_.is_open()) return;
    armed = true;
    auto kind = read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
    socket_.async_wait(kind, [self = shared_from_this(), read](boost::system::error_code ec) {
      (read ? self->read_armed_ : self->write_armed_) = false;
      if (ec || !self->ac_ || !(read ? self->want_read_ : self->want_write_)) return;
      if (read)
        redisAsyncHandleRead(self->ac_);
      else
        redisAsyncHandleWrite(self->ac_);
    });
  }

  void forget_context() {
    ac_ = nullptr;
    want_read_ = want_write_ = false;
    if (socket_.is_open()) socket_.release();  // cancels the waits; hiredis closes the fd
  }

  Strand strand_;
  asio::posix::stream_descriptor socket_;
  const std::optional<std::chrono::milliseconds> response_timeout_;
  redisAsyncContext* ac_ = nullptr;
  bool want_read_ = false, want_write_ = false, read_armed_ = false, write_armed_ = false;
  std::string failure_;
  // Optional rather than empty-able: Boost 1.81's any_completion_handler
  // recurses without end in its move assignment, so handlers are only ever
  // move-constructed.
  std::optional<ConnectHandler> connecting_;
  std::shared_ptr<asio::steady_timer> connect_timer_;
};

namespace {

// One command on `link` with its own deadline.
awaitable<RedisReply> send_on(std::shared_ptr<RedisLink> link, std::vector<std::string> args,
                              std::optional<Clock::time_point> deadline, std::string_view timeout_text) {
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, RedisReply)>(
      [link, deadline, timeout_text](auto handler, std::vector<std::string> args) {
        asio::dispatch(link->strand(), [link, deadline, timeout_text, args = std::move(args),
                                        h = ReplyHandler(std::move(handler))]() mutable {
          link->send(std::move(args), deadline, timeout_text, std::move(h));
        });
      },
      asio::use_awaitable, std::move(args));
  co_return co_await std::move(op);
}

awaitable<std::string> connect_link(std::shared_ptr<RedisLink> link, tcp::endpoint at,
                                    std::optional<Clock::time_point> deadline) {
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(
      [link, at, deadline](auto handler) {
        asio::dispatch(link->strand(), [link, at, deadline, h = ConnectHandler(std::move(handler))]() mutable {
          link->connect(at, deadline, std::move(h));
        });
      },
      asio::use_awaitable);
  co_return co_await std::move(op);
}

// On a strand of its own, so the deadline's cancel and the lookup never
// touch the resolver from two threads.
awaitable<tcp::resolver::results_type> resolve_on_strand(std::string host, std::uint16_t port,
                                                         std::optional<Clock::time_point> deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the deadline's handler, which may still be queued when
  // the lookup has ended.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  asio::steady_timer timer(ex);
  if (deadline) {
    timer.expires_at(*deadline);
    timer.async_wait([resolver](boost::system::error_code ec) {
      if (!ec) resolver->cancel();
    });
  }
  auto [ec, results] =
      co_await resolver->async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (ec == asio::error::operation_aborted) throw RedisError(std::string(kTimedOut));
  if (ec == asio::error::host_not_found || ec == asio::error::no_data || (!ec && results.empty()))
    throw RedisError("No address found for host");
  if (ec) throw RedisError(ec.message());
  co_return results;
}

awaitable<std::vector<tcp::endpoint>> addresses_of(const std::string& host, std::uint16_t port,
                                                   std::optional<Clock::time_point> deadline) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  auto ex = co_await asio::this_coro::executor;
  auto lookup = asio::co_spawn(asio::make_strand(ex), resolve_on_strand(host, port, deadline),
                               asio::use_awaitable);  // named first (see runtime.hpp)
  auto results = co_await std::move(lookup);
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

}  // namespace

RedisConnection::RedisConnection(std::shared_ptr<RedisLink> link) : link_(std::move(link)) {}

RedisConnection::~RedisConnection() {
  auto link = link_;
  asio::dispatch(link->strand(), [link] { link->drop(std::string(kClosed)); });
}

awaitable<RedisReply> RedisConnection::command(std::vector<std::string> args) {
  auto send = send_on(link_, std::move(args), link_->response_deadline(), "Response timed out");  // named first
  co_return co_await std::move(send);
}

awaitable<std::shared_ptr<RedisConnection>> redis_open_connection(
    RedisSettings settings, std::optional<std::chrono::milliseconds> connect_timeout,
    std::optional<std::chrono::milliseconds> response_timeout) {
  std::optional<Clock::time_point> deadline;
  if (connect_timeout) deadline = Clock::now() + *connect_timeout;
  auto ex = co_await asio::this_coro::executor;
  std::string failure;
  try {
    auto lookup = addresses_of(settings.host, settings.port, deadline);  // named first (see runtime.hpp)
    auto addresses = co_await std::move(lookup);
    for (const auto& at : addresses) {
      auto link = std::make_shared<RedisLink>(ex, response_timeout);
      auto attempt = connect_link(link, at, deadline);  // named first (see runtime.hpp)
      failure = co_await std::move(attempt);
      if (!failure.empty()) continue;
      auto conn = std::make_shared<RedisConnection>(link);
      if (!settings.password.empty()) {
        // The password alone: the settings never carry a user name.
        std::vector<std::string> auth{"AUTH", std::string(settings.password.view())};
        auto send = send_on(link, std::move(auth), deadline, kTimedOut);  // named first (see runtime.hpp)
        auto reply = co_await std::move(send);
        without_errors(reply);
      }
      co_return conn;
    }
  } catch (const RedisError& e) {
    failure = e.what();
  }
  throw AppError(ErrorKind::Internal, "Redis 连接失败: " + failure);
}

}  // namespace pelorix::db
