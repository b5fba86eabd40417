// Name lookups on threads of their own (see name_lookup.hpp).
//
// Invariants, all under State::mu:
// - A job is in `by_name` from its submission until its thread has its
//   answer, or until its last waiter leaves it before a thread took it.
// - A job not yet running is in `queue` exactly when it has waiters; the
//   last waiter to leave takes it out of both, so a queue of abandoned
//   lookups cannot build up behind busy threads.
// - Waiters are told outside the lock, each at most once: a waiter that
//   left is no longer in its job, and the coroutine side settles on the
//   first of its answer and its cancellation.
#include "base/name_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace pelorix {

using Deliver = std::function<void(const NameLookupResult&)>;

namespace {
constexpr auto kGiveUpSlice = std::chrono::milliseconds(200);
}  // namespace

struct NameLookups::State {
  struct Job {
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::pair<std::uint64_t, Deliver>> waiters;
    bool running = false;
    std::list<std::shared_ptr<Job>>::iterator queued;  // while not running
  };
  struct Ticket {
    std::shared_ptr<Job> job;
    std::uint64_t id = 0;
  };

  State(Resolve r, unsigned max) : resolve(std::move(r)), max_threads(max) {}

  // Joins the lookup of the same name if there is one, else queues a new
  // one. `deliver` is called once with the answer, from a lookup thread (or
  // here, when no thread can be had), unless withdrawn first.
  Ticket submit(std::string host, std::uint16_t port, Deliver deliver);
  // The waiter leaves its job; it is not told after this returns.
  void withdraw(const Ticket& t);
  void work();
  void forget_locked(const std::shared_ptr<Job>& job);

  const Resolve resolve;
  const unsigned max_threads;
  mutable std::mutex mu;
  std::condition_variable wake;
  std::list<std::shared_ptr<Job>> queue;
  std::map<std::pair<std::string, std::uint16_t>, std::shared_ptr<Job>> by_name;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  std::uint64_t last_id = 0;
  bool stopping = false;
};

namespace {

// getaddrinfo's failures as Asio's resolver reports them.
boost::system::error_code addrinfo_error(int rc) {
  switch (rc) {
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS: return asio::error::invalid_argument;
    case EAI_FAIL: return asio::error::no_recovery;
    case EAI_FAMILY: return asio::error::address_family_not_supported;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA: return asio::error::host_not_found;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
    default: return boost::system::error_code(errno, asio::error::get_system_category());
  }
}

NameLookupResult system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  errno = 0;
  NameLookupResult out;
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    out.error = addrinfo_error(rc);
    return out;
  }
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint at;
    if (ai->ai_addrlen > at.capacity()) continue;
    std::memcpy(at.data(), ai->ai_addr, ai->ai_addrlen);
    at.resize(ai->ai_addrlen);
    out.endpoints.push_back(at);
  }
  ::freeaddrinfo(found);
  if (out.endpoints.empty()) out.error = asio::error::host_not_found;
  return out;
}

// An address needs no lookup (and no thread).
std::optional<NameLookupResult> literal(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return NameLookupResult{{}, {asio::ip::tcp::endpoint(address, port)}};
}

// One coroutine's wait: settled by its answer or its cancellation, whichever
// comes first.
struct CoroutineWait {
  using Handler = asio::any_completion_handler<void(NameLookupResult)>;

  void settle(NameLookupResult r) {
    std::unique_lock lock(mu);
    if (!handler) return;
    // Move-constructed out, never move-assigned: Boost 1.81's
    // any_completion_handler recurses without end in its move assignment.
    Handler h(std::move(*handler));
    handler.reset();
    asio::any_io_executor to(std::move(*ex));
    ex.reset();
    lock.unlock();
    asio::post(to, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }

  std::mutex mu;
  std::optional<Handler> handler;
  std::optional<asio::any_io_executor> ex;  // tracked, so its context waits for the answer
};

}  // namespace

NameLookups::State::Ticket NameLookups::State::submit(std::string host, std::uint16_t port, Deliver deliver) {
  std::unique_lock lock(mu);
  auto key = std::make_pair(std::move(host), port);
  std::shared_ptr<Job> job;
  if (auto it = by_name.find(key); it != by_name.end()) {
    job = it->second;
  } else {
    job = std::make_shared<Job>();
    job->host = key.first;
    job->port = port;
    queue.push_back(job);
    job->queued = std::prev(queue.end());
    by_name.emplace(std::move(key), job);
    if (queue.size() > idle && threads.size() < max_threads) {
      try {
        threads.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        if (threads.empty()) {
          forget_locked(job);
          lock.unlock();
          deliver(NameLookupResult{boost::system::error_code(e.code().value(), asio::error::get_system_category()), {}});
          return {};
        }
      }
    } else {
      wake.notify_one();
    }
  }
  const std::uint64_t id = ++last_id;
  job->waiters.emplace_back(id, std::move(deliver));
  return {std::move(job), id};
}

void NameLookups::State::forget_locked(const std::shared_ptr<Job>& job) {
  if (!job->running) queue.erase(job->queued);
  if (auto it = by_name.find({job->host, job->port}); it != by_name.end() && it->second == job) by_name.erase(it);
}

void NameLookups::State::withdraw(const Ticket& t) {
  if (!t.job) return;
  Deliver dropped;  // destroyed after the lock is released
  std::lock_guard lock(mu);
  auto& waiters = t.job->waiters;
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->first != t.id) continue;
    dropped = std::move(it->second);
    waiters.erase(it);
    if (waiters.empty() && !t.job->running) forget_locked(t.job);
    return;
  }
}

void NameLookups::State::work() {
  std::unique_lock lock(mu);
  for (;;) {
    ++idle;
    wake.wait(lock, [this] { return stopping || !queue.empty(); });
    --idle;
    if (stopping) return;
    std::shared_ptr<Job> job = queue.front();
    queue.pop_front();
    job->running = true;
    lock.unlock();
    NameLookupResult answer;
    try {
      answer = resolve(job->host, job->port);
    } catch (...) {
      answer = NameLookupResult{asio::error::no_memory, {}};
    }
    lock.lock();
    forget_locked(job);
    auto waiters = std::move(job->waiters);
    job->waiters.clear();
    lock.unlock();
    for (auto& w : waiters) w.second(answer);
    waiters.clear();
    lock.lock();
  }
}

NameLookups::NameLookups(Resolve resolve, unsigned max_threads)
    : state_(std::make_shared<State>(std::move(resolve), std::max(1u, max_threads))) {}

NameLookups::~NameLookups() {
  std::vector<Deliver> left;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (auto& job : state_->queue)
      for (auto& w : job->waiters) left.push_back(std::move(w.second));
    state_->queue.clear();
    state_->by_name.clear();
  }
  state_->wake.notify_all();
  for (auto& t : state_->threads) t.join();
  for (auto& d : left) d(NameLookupResult{asio::error::operation_aborted, {}});
}

unsigned NameLookups::threads() const {
  std::lock_guard lock(state_->mu);
  return static_cast<unsigned>(state_->threads.size());
}

awaitable<NameLookupResult> NameLookups::lookup(std::string host, std::uint16_t port) {
  if (auto known = literal(host, port)) co_return std::move(*known);
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(NameLookupResult)>(
      [state = state_](auto handler, std::string host, std::uint16_t port) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto wait = std::make_shared<CoroutineWait>();
        wait->ex.emplace(
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked));
        wait->handler.emplace(std::move(handler));
        auto ticket = state->submit(std::move(host), port, [wait](const NameLookupResult& r) { wait->settle(r); });
        // Left in place after the answer: a later cancellation then finds
        // nothing to withdraw and nothing to settle.
        if (slot.is_connected()) {
          slot.assign([state, wait, ticket](asio::cancellation_type) {
            state->withdraw(ticket);
            wait->settle(NameLookupResult{asio::error::operation_aborted, {}});
          });
        }
      },
      asio::use_awaitable, std::move(host), port);
  co_return co_await std::move(op);
}

NameLookupResult NameLookups::lookup_until(std::string host, std::uint16_t port,
                                           std::chrono::steady_clock::time_point deadline,
                                           const std::function<bool()>& give_up) {
  if (auto known = literal(host, port)) return std::move(*known);
  struct Box {
    std::mutex mu;
    std::condition_variable done;
    std::optional<NameLookupResult> answer;
  };
  auto box = std::make_shared<Box>();
  auto ticket = state_->submit(std::move(host), port, [box](const NameLookupResult& r) {
    std::lock_guard lock(box->mu);
    box->answer = r;
    box->done.notify_all();
  });
  boost::system::error_code why = asio::error::timed_out;
  {
    std::unique_lock lock(box->mu);
    for (;;) {
      auto until = give_up ? std::min(deadline, std::chrono::steady_clock::now() + kGiveUpSlice) : deadline;
      if (box->done.wait_until(lock, until, [&] { return box->answer.has_value(); }))
        return std::move(*box->answer);
      if (std::chrono::steady_clock::now() >= deadline) break;
      if (give_up && give_up()) {
        why = asio::error::operation_aborted;
        break;
      }
    }
  }
  state_->withdraw(ticket);
  std::lock_guard lock(box->mu);  // answered between the wait's end and the withdrawal
  if (box->answer) return std::move(*box->answer);
  return NameLookupResult{why, {}};
}

NameLookups& name_lookups() {
  // Never destroyed: a thread may still be inside getaddrinfo at exit.
  static auto* lookups = new NameLookups(system_resolve, kNameLookupThreads);
  return *lookups;
}

}  // namespace pelorix
