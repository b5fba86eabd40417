// Invariants of the curl thread:
// - A State's easy handle is in the multi handle exactly while it is in
//   `active_`; only the curl thread adds, removes, pauses or resumes it.
// - A State's reply fields (chunks, status, finished, waiter) change only
//   under its mutex; a waiter is completed exactly once, always by posting
//   to its own executor, never inline on the curl thread.
// - The curl thread keeps a State alive while its handle is active, so a
//   callback never sees a freed State; the State cleans its handle up when
//   the last owner lets go.
// - A handle that names a connection cache is attached to the cache's share
//   handle just before it enters the multi handle and detached right after
//   it leaves, both on the curl thread; the share is made there on first
//   use and cleaned there once its last holder let go. So a share is only
//   ever touched by the curl thread and needs no lock callbacks, and it is
//   never cleaned while a handle still uses it.
#include "base/http_transfer.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/system_error.hpp>

#include <cstring>

#include <sodium.h>

#include "base/ascii.hpp"
#include "base/checked_mutex.hpp"
#include "base/curl_library.hpp"
#include "base/secret_buffer.hpp"
#include "base/white_space.hpp"

namespace pelorix {

using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

struct HttpConnectionCache {
  CURLSH* share = nullptr;  // curl thread only; made at the first request
};

struct HttpTransfer::State {
  explicit State(const CurlLibrary& lib) : api(lib) {}
  // Header lines carry credentials (a provider's bearer key, WinRM's
  // authorisation): curl's copies are wiped before they are freed.
  ~State() {
    if (easy) api.easy_cleanup(easy);
    for (curl_slist* h = headers; h; h = h->next)
      if (h->data) sodium_memzero(h->data, std::strlen(h->data));
    if (headers) api.slist_free_all(headers);
  }

  // Completes the waiter, if any, with `ec` on its own executor.
  void wake_locked(boost::system::error_code ec = {}) {
    assert(mu.held());
    if (!waiter) return;
    auto ex = std::move(waiter->first);
    auto handler = std::move(waiter->second);
    waiter.reset();
    asio::post(ex, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  }

  const CurlLibrary& api;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  OutboundRequest request;  // owns the URL and body texts curl points at
  char errbuf[CURL_ERROR_SIZE] = {};

  CheckedMutex mu;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  bool paused = false;     // curl holds body bytes back until resumed
  bool finished = false;   // the transfer ended (or was removed)
  bool cancelled = false;  // the reader was cancelled
  bool failed = false;
  bool responded = false;
  bool timed_out = false;
  std::string error, summary;
  long status = 0;
  bool opened_connection = false;
  std::vector<std::string> header_lines;  // of the latest response, trimmed
  std::optional<std::pair<asio::any_io_executor, Handler>> waiter;
};

namespace {

using State = HttpTransfer::State;

class CurlThread {
 public:
  // Made on first use and never destroyed: its thread runs for the life of
  // the process.
  static CurlThread& get() {
    static CurlThread* thread = new CurlThread(curl_library());
    return *thread;
  }

  const CurlLibrary& api() const { return api_; }

  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    api_.multi_wakeup(multi_);
  }

  void add(std::shared_ptr<State> state) {
    post([this, state] {
      if (!attach_cache(*state)) {
        std::lock_guard lock(state->mu);
        state->finished = state->failed = true;
        state->error = state->summary = "curl 初始化失败";
        state->wake_locked();
        return;
      }
      active_.emplace(state->easy, state);
      api_.multi_add_handle(multi_, state->easy);
    });
  }

  void remove(const std::shared_ptr<State>& state) {
    post([this, state] {
      if (active_.erase(state->easy) == 0) return;
      api_.multi_remove_handle(multi_, state->easy);
      detach_cache(*state);
      std::lock_guard lock(state->mu);
      state->finished = true;
      state->wake_locked();
    });
  }

  void resume(const std::shared_ptr<State>& state) {
    post([this, state] {
      if (active_.count(state->easy)) api_.easy_pause(state->easy, CURLPAUSE_CONT);
    });
  }

  // Cleans the cache's share, closing its connections, once no handle can
  // use it any more.
  void release(HttpConnectionCache* cache) {
    post([this, cache] {
      if (cache->share) api_.share_cleanup(cache->share);
      delete cache;
    });
  }

 private:
  explicit CurlThread(const CurlLibrary& api) : api_(api), multi_(api.multi_init()) {
    if (!multi_) throw std::runtime_error("curl multi 初始化失败");
    std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      std::vector<std::function<void()>> work;
      {
        std::lock_guard lock(mu_);
        work.swap(queue_);
      }
      for (auto& fn : work) fn();
      int running = 0;
      api_.multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = api_.multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      api_.multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // False when the cache's share cannot be made: the request must then not
  // run at all, as the process-wide cache is exactly what it must avoid.
  bool attach_cache(State& state) {
    HttpConnectionCache* cache = state.request.connections.get();
    if (!cache) return true;
    if (!cache->share) {
      CURLSH* share = api_.share_init();
      if (!share) return false;
      if (api_.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
        api_.share_cleanup(share);
        return false;
      }
      cache->share = share;
    }
    return api_.easy_setopt(state.easy, CURLOPT_SHARE, cache->share) == CURLE_OK;
  }

  void detach_cache(State& state) {
    if (state.request.connections) api_.easy_setopt(state.easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
  }

  void finish(CURL* easy, CURLcode result) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    auto state = std::move(it->second);
    active_.erase(it);
    long status = 0;
    api_.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    long connects = 0;
    api_.easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    api_.multi_remove_handle(multi_, easy);
    detach_cache(*state);
    std::lock_guard lock(state->mu);
    state->status = status;
    state->opened_connection = connects > 0;
    state->finished = true;
    if (result != CURLE_OK) {
      state->failed = true;
      state->responded = status != 0;
      state->timed_out = result == CURLE_OPERATION_TIMEDOUT;
      state->summary = api_.easy_strerror(result);
      state->error = state->errbuf[0] ? state->errbuf : state->summary;
    }
    state->wake_locked();
  }

  const CurlLibrary& api_;
  CURLM* multi_;
  std::mutex mu_;
  std::vector<std::function<void()>> queue_;
  std::unordered_map<CURL*, std::shared_ptr<State>> active_;  // curl thread only
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<State*>(user);
  std::size_t len = size * count;
  std::lock_guard lock(state->mu);
  if (state->queued >= HttpTransfer::kMaxQueuedBody) {
    state->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again once resumed
  }
  if (state->status == 0) state->api.easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &state->status);
  state->chunks.emplace_back(data, len);
  state->queued += len;
  state->wake_locked();
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<State*>(user);
  std::size_t len = size * count;
  std::string_view line = trim_white_space(std::string_view(data, len));
  std::lock_guard lock(state->mu);
  // Each status line starts a response; only the last one's headers count.
  if (ascii_istarts_with(line, "HTTP/"))
    state->header_lines.clear();
  else if (!line.empty())
    state->header_lines.emplace_back(line);
  return len;
}

CurlThread& curl_thread() {
  try {
    return CurlThread::get();
  } catch (const std::runtime_error& e) {
    throw TransferError(e.what(), false);
  }
}

// Completes once the state has news for the reader: a chunk, the end, or a
// cancellation of the awaiting coroutine.
awaitable<void> wait_for_news(std::shared_ptr<State> state) {
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<State> state) {
        // Tracked, like any pending operation, so the reader's context keeps running.
        asio::any_io_executor ex =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // Wrapped first: the wrapper installs its own cancellation state on
        // the handler's slot, so ours goes on the wrapper's.
        Handler wrapped(std::move(handler));
        // Left assigned after completion: a cancellation at any later time
        // must still stop the transfer, and the handler holds no strong ref.
        if (auto slot = wrapped.get_cancellation_slot(); slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(state)](asio::cancellation_type) {
            auto state = weak.lock();
            if (!state) return;
            {
              std::lock_guard lock(state->mu);
              state->cancelled = true;
              state->wake_locked(asio::error::operation_aborted);
            }
            CurlThread::get().remove(state);
          });
        }
        std::lock_guard lock(state->mu);
        state->waiter.emplace(ex, std::move(wrapped));
        if (!state->chunks.empty() || state->finished || state->cancelled)
          state->wake_locked(state->cancelled ? asio::error::operation_aborted : boost::system::error_code{});
      },
      asio::use_awaitable, std::move(state));
  co_await std::move(op);
}

}  // namespace

HttpTransfer::HttpTransfer(OutboundRequest request) {
  auto& thread = curl_thread();
  const CurlLibrary& api = thread.api();
  state_ = std::make_shared<State>(api);
  State& s = *state_;
  s.request = std::move(request);
  s.easy = api.easy_init();
  if (!s.easy) throw TransferError("curl 初始化失败", false);
  // curl keeps copies of its own; ours are wiped at once.
  for (auto& h : s.request.headers) {
    s.headers = api.slist_append(s.headers, h.c_str());
    wipe_string(h);
  }
  // An empty Expect stops curl from waiting for "100 Continue" on big bodies.
  s.headers = api.slist_append(s.headers, "Expect:");
  const OutboundRequest& r = s.request;
  api.easy_setopt(s.easy, CURLOPT_URL, r.url.c_str());
  api.easy_setopt(s.easy, CURLOPT_HTTPHEADER, s.headers);
  api.easy_setopt(s.easy, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(s.easy, CURLOPT_ERRORBUFFER, s.errbuf);
  api.easy_setopt(s.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  api.easy_setopt(s.easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  // "" rather than unset: unset, curl would honour http_proxy and friends.
  api.easy_setopt(s.easy, CURLOPT_PROXY, r.proxy.c_str());
  // Only HTTP(S), also after a redirect: a base URL must never read a local file.
  api.easy_setopt(s.easy, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(s.easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (r.follow_redirects) {
    api.easy_setopt(s.easy, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(s.easy, CURLOPT_MAXREDIRS, 10L);
  }
  if (!r.verify_tls) {
    api.easy_setopt(s.easy, CURLOPT_SSL_VERIFYPEER, 0L);
    api.easy_setopt(s.easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  api.easy_setopt(s.easy, CURLOPT_WRITEFUNCTION, &on_body);
  api.easy_setopt(s.easy, CURLOPT_WRITEDATA, state_.get());
  api.easy_setopt(s.easy, CURLOPT_HEADERFUNCTION, &on_header);
  api.easy_setopt(s.easy, CURLOPT_HEADERDATA, state_.get());
  if (r.method == "POST") {
    api.easy_setopt(s.easy, CURLOPT_POSTFIELDS, r.body.data());
    api.easy_setopt(s.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
  thread.add(state_);
}

HttpTransfer::~HttpTransfer() {
  if (state_) CurlThread::get().remove(state_);
}

long HttpTransfer::status() const {
  std::lock_guard lock(state_->mu);
  return state_->status;
}

std::vector<std::string> HttpTransfer::header_values(std::string_view name) const {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mu);
  for (const auto& line : state_->header_lines) {
    std::string_view l(line);
    if (l.size() > name.size() && l[name.size()] == ':' && ascii_iequals(l.substr(0, name.size()), name))
      out.emplace_back(trim_white_space(l.substr(name.size() + 1)));
  }
  return out;
}

bool HttpTransfer::opened_connection() const {
  std::lock_guard lock(state_->mu);
  return state_->opened_connection;
}

std::shared_ptr<HttpConnectionCache> new_http_connection_cache() {
  return std::shared_ptr<HttpConnectionCache>(new HttpConnectionCache, [](HttpConnectionCache* cache) {
    // A share exists only once the curl thread made it, so the thread exists too.
    if (cache->share)
      CurlThread::get().release(cache);
    else
      delete cache;
  });
}

awaitable<std::optional<std::string>> HttpTransfer::next_chunk() {
  for (;;) {
    {
      std::unique_lock lock(state_->mu);
      if (state_->cancelled) throw boost::system::system_error(asio::error::operation_aborted);
      if (!state_->chunks.empty()) {
        std::string chunk = std::move(state_->chunks.front());
        state_->chunks.pop_front();
        state_->queued -= chunk.size();
        bool resume = state_->paused && state_->queued <= kMaxQueuedBody / 2;
        if (resume) state_->paused = false;
        lock.unlock();
        if (resume) CurlThread::get().resume(state_);
        co_return chunk;
      }
      if (state_->finished) {
        if (state_->failed) throw TransferError(state_->error, state_->responded, state_->timed_out, state_->summary);
        co_return std::nullopt;
      }
    }
    co_await wait_for_news(state_);
  }
}

}  // namespace pelorix
