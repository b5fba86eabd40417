// One script run = one authenticated connection:
//   POST (NEGOTIATE, empty body) → 401 with the CHALLENGE
//   Create shell (AUTHENTICATE + first sealed body) → Command → Send stdin
//   → Receive until Done (a time-out fault just means "ask again")
//   → Signal terminate → Delete shell.
// The NTLM context belongs to the TCP connection, so a connection that curl
// had to open anew in the middle of a run is an error, not something to
// paper over. For the same reason the run's requests share a connection
// cache of their own (base/http_transfer.hpp): curl does not know that the
// connection is logged in, and from the common cache it could hand it to a
// request of another session, another user, or no WinRM at all.
//
// A run that is given up (cancelled) drops its request in flight, and with
// it the connection; a detached wind-down then ends the command and deletes
// the shell over a connection authenticated anew.
#include "transport/winrm/winrm_client.hpp"

#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/ascii.hpp"
#include "base/http_transfer.hpp"
#include "base/log_limit.hpp"
#include "base/race.hpp"
#include "base/spawn.hpp"
#include "base/white_space.hpp"
#include "transport/winrm/ntlm.hpp"
#include "transport/winrm/powershell.hpp"
#include "transport/winrm/wsman_messages.hpp"
#include "base/base64.hpp"

namespace pelorix::winrm {

struct WinRmClient::Identity {
  NtlmIdentity ntlm;
};

namespace {

constexpr std::string_view kBoundary = "Encrypted Boundary";
constexpr std::string_view kSealedType = "application/HTTP-SPNEGO-session-encrypted";
constexpr std::size_t kStdinChunk = 96 * 1024;  // raw bytes per Send; Base64 keeps it under the envelope limit

std::string b64(std::string_view bytes) {
  return base64_encode(bytes);
}

std::string unb64(std::string_view text) {
  auto v = base64_decode(text);
  return std::string(v.begin(), v.end());
}

std::string sealed_body(NtlmSecurity& sec, std::string_view soap) {
  auto sealed = sec.seal(soap);
  std::string b;
  b += "--";
  b += kBoundary;
  b += "\r\n\tContent-Type: ";
  b += kSealedType;
  b += "\r\n\tOriginalContent: type=application/soap+xml;charset=UTF-8;Length=" + std::to_string(soap.size()) +
       "\r\n--";
  b += kBoundary;
  b += "\r\n\tContent-Type: application/octet-stream\r\n";
  std::uint32_t n = static_cast<std::uint32_t>(sealed.signature.size());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(n >> (8 * i)));
  b += sealed.signature;
  b += sealed.data;
  b += "--";
  b += kBoundary;
  b += "--\r\n";
  return b;
}

// The SOAP text inside a sealed reply.
std::string open_sealed(NtlmSecurity& sec, std::string_view body) {
  auto len_at = body.find("Length=");
  auto octet = body.find("application/octet-stream");
  if (len_at == std::string_view::npos || octet == std::string_view::npos) throw WinRmCallError("加密回复格式错误");
  std::size_t length = 0;
  for (std::size_t i = len_at + 7; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i)
    length = length * 10 + static_cast<std::size_t>(body[i] - '0');
  auto data_at = body.find("\r\n", octet);
  if (data_at == std::string_view::npos) throw WinRmCallError("加密回复格式错误");
  data_at += 2;
  if (body.size() < data_at + 4) throw WinRmCallError("加密回复被截断");
  std::uint32_t sig_len = 0;
  for (int i = 0; i < 4; ++i) sig_len |= std::uint32_t(static_cast<std::uint8_t>(body[data_at + i])) << (8 * i);
  if (sig_len != 16 || body.size() < data_at + 4 + sig_len + length) throw WinRmCallError("加密回复被截断");
  auto plain = sec.unseal(body.substr(data_at + 4, 16), body.substr(data_at + 20, length));
  if (!plain) throw WinRmCallError("加密回复签名无效");
  return std::move(*plain);
}

// One HTTP connection to the endpoint, authenticated on its first request.
class Connection {
 public:
  Connection(const WinRmClientSettings& s, const std::string& url, const NtlmIdentity& id)
      : s_(s), url_(url), id_(id), cache_(new_http_connection_cache()) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one SOAP request and answers the SOAP reply (faults included:
  // the caller reads them).
  awaitable<std::string> call(const std::string& soap) {
    if (!sec_) co_await authenticate_start();
    std::vector<std::string> headers;
    std::string body;
    if (!authenticate_.empty()) headers.push_back("Authorization: Negotiate " + b64(authenticate_));
    if (s_.tls) {
      headers.push_back("Content-Type: application/soap+xml;charset=UTF-8");
      body = soap;
    } else {
      headers.push_back("Content-Type: multipart/encrypted;protocol=\"" + std::string(kSealedType) +
                        "\";boundary=\"" + std::string(kBoundary) + "\"");
      body = sealed_body(*sec_, soap);
    }
    authenticate_.clear();
    auto sent = perform(std::move(headers), std::move(body));
    long status = co_await std::move(sent);
    if (status == 401) {
      constexpr const char* kRefused = "NTLM 认证失败（用户名或密码错误，或主机拒绝了该账户）";
      log_failed_connect("winrm", "WinRM 登录失败", s_.host, s_.port, s_.user, kRefused);
      throw WinRmCallError(kRefused);
    }
    if (status != 200 && status != 500) throw WinRmCallError("HTTP " + std::to_string(status));
    if (s_.tls) co_return std::move(reply_);
    if (!ascii_istarts_with(content_type_, "multipart/encrypted")) {
      if (status == 500 && reply_.empty()) throw WinRmCallError("HTTP 500");
      throw WinRmCallError("主机回复未加密");
    }
    co_return open_sealed(*sec_, reply_);
  }

  // The last request did not end with a whole reply on a connection of the
  // run's own login (it failed, was dropped, or came over a new connection):
  // the login may be gone with it.
  bool cut() const noexcept { return cut_; }

 private:
  awaitable<void> authenticate_start() {
    std::string negotiate = ntlm_negotiate_message();
    auto sent = perform({"Authorization: Negotiate " + b64(negotiate)}, {});
    long status = co_await std::move(sent);
    if (status != 401 || challenge_header_.empty())
      throw WinRmCallError(status == 0 ? "无法连接" : "主机未提供 Negotiate 认证（HTTP " + std::to_string(status) + "）");
    NtlmChallenge challenge;
    try {
      challenge = ntlm_parse_challenge(unb64(challenge_header_));
    } catch (const std::exception& e) {
      throw WinRmCallError(std::string("NTLM 质询无效: ") + e.what());
    }
    NtlmAuthenticate auth = ntlm_authenticate_message(id_, negotiate, challenge, ntlm_random_nonces());
    authenticate_ = std::move(auth.message);
    sec_.emplace(auth.exported_session_key, true);
    wipe_string(auth.exported_session_key);
  }

  awaitable<long> perform(std::vector<std::string> header_lines, std::string body) {
    OutboundRequest request;
    request.method = "POST";
    request.url = url_;
    request.headers = std::move(header_lines);
    request.body = std::move(body);
    request.timeout = s_.operation_timeout + std::chrono::seconds(10);
    request.connect_timeout = s_.connect_timeout;
    request.verify_tls = !(s_.tls && s_.accept_invalid_certs);
    request.follow_redirects = false;  // sealed bodies go to the endpoint named, nowhere else
    request.connections = cache_;
    reply_.clear();
    content_type_.clear();
    challenge_header_.clear();
    cut_ = true;
    std::optional<HttpTransfer> transfer;
    try {
      transfer.emplace(std::move(request));
    } catch (const TransferError& e) {
      throw WinRmCallError(e.what());
    }
    // A reply holds at most one envelope plus framing; the output cap is
    // checked over the whole run by the caller.
    const std::size_t limit = std::size_t(s_.max_envelope) * 4 + (1u << 16);
    try {
      for (;;) {
        auto chunk = co_await transfer->next_chunk();
        if (!chunk) break;
        if (reply_.size() + chunk->size() > limit) throw WinRmCallError("回复超过上限");
        reply_ += *chunk;
      }
    } catch (const TransferError& e) {
      throw WinRmCallError(e.timed_out() ? "请求超时" : e.summary());
    }
    if (transfer->opened_connection() && requests_++ > 0) throw WinRmCallError("连接在会话中途被关闭");
    for (const auto& v : transfer->header_values("WWW-Authenticate"))
      if (ascii_istarts_with(v, "Negotiate ")) challenge_header_ = std::string(trim_white_space(std::string_view(v).substr(10)));
    if (auto types = transfer->header_values("Content-Type"); !types.empty()) content_type_ = std::move(types.back());
    cut_ = false;
    co_return transfer->status();
  }

  const WinRmClientSettings& s_;
  const std::string& url_;
  const NtlmIdentity& id_;
  std::shared_ptr<HttpConnectionCache> cache_;
  std::optional<NtlmSecurity> sec_;
  std::string authenticate_;
  std::string reply_, content_type_, challenge_header_;
  long requests_ = 0;
  bool cut_ = false;
};

// A reply that is a fault becomes an error.
void checked(const std::string& reply, std::string_view step) {
  std::optional<WsmanFault> fault;
  try {
    fault = wsman_fault(reply);
  } catch (const std::invalid_argument& e) {
    throw WinRmCallError(std::string(step) + ": " + e.what());
  }
  if (fault) throw WinRmCallError(std::string(step) + ": " + fault->message());
}

template <class F>
auto read_reply(std::string_view step, F f) {
  try {
    return f();
  } catch (const std::invalid_argument& e) {
    throw WinRmCallError(std::string(step) + ": " + e.what());
  }
}

// One script run: its connection and the remote shell and command it made,
// which the wind-down ends even after the run itself was given up.
class ScriptRun {
 public:
  // `client` owns the settings, URL and identity, and outlives the run.
  ScriptRun(std::shared_ptr<const void> client, const WinRmClientSettings& s, const std::string& url,
            const NtlmIdentity& id)
      : client_(std::move(client)),
        s_(s),
        url_(url),
        id_(id),
        target_{url, s.max_envelope, static_cast<std::uint32_t>(s.operation_timeout.count())},
        conn_(std::make_unique<Connection>(s, url, id)) {}

  awaitable<ScriptOutput> execute(const std::string& script) {
    std::string create_soap = wsman_create_shell(target_, wsman_message_id(), s_.codepage);
    std::string create = co_await conn_->call(create_soap);
    checked(create, "创建 Shell");
    shell_id_ = read_reply("创建 Shell", [&] { return wsman_shell_id(create); });
    std::string command_soap =
        wsman_command(target_, wsman_message_id(), shell_id_, "powershell.exe", powershell_bootstrap_arguments());
    std::string cmd = co_await conn_->call(command_soap);
    checked(cmd, "启动命令");
    command_id_ = read_reply("启动命令", [&] { return wsman_command_id(cmd); });
    std::string input = powershell_stdin_for(script);
    for (std::size_t at = 0; at < input.size(); at += kStdinChunk) {
      bool last = at + kStdinChunk >= input.size();
      std::string send_soap = wsman_send(target_, wsman_message_id(), shell_id_, command_id_,
                                         std::string_view(input).substr(at, kStdinChunk), last);
      std::string sent = co_await conn_->call(send_soap);
      checked(sent, "发送输入");
    }
    WsmanOutput out;
    while (!out.done) {
      std::string receive_soap = wsman_receive(target_, wsman_message_id(), shell_id_, command_id_);
      std::string reply = co_await conn_->call(receive_soap);
      auto fault = read_reply("读取输出", [&] { return wsman_fault(reply); });
      if (fault) {
        if (fault->operation_timeout()) continue;
        throw WinRmCallError("读取输出: " + fault->message());
      }
      read_reply("读取输出", [&] {
        wsman_read_output(reply, command_id_, out);
        return 0;
      });
      if (out.stdout_bytes.size() + out.stderr_bytes.size() > s_.max_output)
        throw WinRmCallError("命令输出超过 " + std::to_string(s_.max_output >> 20) + " MiB 上限");
    }
    co_return ScriptOutput{std::move(out.stdout_bytes), std::move(out.stderr_bytes), out.exit_code.value_or(0)};
  }

  bool has_shell() const noexcept { return !shell_id_.empty(); }

  // Best effort, the host may be gone by now: ends the command, then
  // deletes the shell. A failed step ends the wind-down; a cancelled one
  // leaves the rest to a later wind-down.
  static awaitable<void> wind_down(std::shared_ptr<ScriptRun> run) {
    bool failed = false;
    try {
      // The login went with a dropped request; the shell outlives connections.
      if (run->conn_->cut()) run->conn_ = std::make_unique<Connection>(run->s_, run->url_, run->id_);
      if (!run->command_id_.empty()) {
        std::string soap = wsman_signal_terminate(run->target_, wsman_message_id(), run->shell_id_, run->command_id_);
        co_await run->conn_->call(soap);
        run->command_id_.clear();
      }
      if (run->has_shell()) {
        std::string soap = wsman_delete_shell(run->target_, wsman_message_id(), run->shell_id_);
        co_await run->conn_->call(soap);
        run->shell_id_.clear();
      }
    } catch (...) {
      failed = true;
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (failed && state.cancelled() == asio::cancellation_type::none) run->shell_id_.clear();
  }

 private:
  std::shared_ptr<const void> client_;
  const WinRmClientSettings& s_;
  const std::string& url_;
  const NtlmIdentity& id_;
  WsmanTarget target_;
  std::unique_ptr<Connection> conn_;
  std::string shell_id_, command_id_;
};

awaitable<void> wait_for(std::chrono::nanoseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

WinRmClient::WinRmClient(WinRmClientSettings settings) : settings_(std::move(settings)) {
  if (settings_.host.empty()) throw std::invalid_argument("缺少主机");
  if (settings_.user.empty()) throw std::invalid_argument("缺少用户名");
  std::string host = settings_.host.find(':') != std::string::npos ? "[" + settings_.host + "]" : settings_.host;
  url_ = std::string(settings_.tls ? "https://" : "http://") + host + ":" + std::to_string(settings_.port) + "/wsman";
  identity_ = std::make_unique<Identity>(Identity{ntlm_identity(settings_.user, settings_.domain, settings_.password)});
  settings_.password.wipe();
}

WinRmClient::~WinRmClient() = default;

awaitable<ScriptOutput> WinRmClient::run(std::string script) {
  auto run = std::make_shared<ScriptRun>(shared_from_this(), settings_, url_, identity_->ntlm);
  std::optional<ScriptOutput> out;
  std::exception_ptr failure;
  try {
    out = co_await run->execute(script);
  } catch (...) {
    failure = std::current_exception();
  }
  auto state = co_await asio::this_coro::cancellation_state;
  if (run->has_shell() && state.cancelled() == asio::cancellation_type::none) {
    co_await ScriptRun::wind_down(run);
  }
  // Given up: nothing more may be awaited here, so the rest goes on alone.
  if (run->has_shell()) {
    auto ex = co_await asio::this_coro::executor;
    spawn_detached(ex, ScriptRun::wind_down(run));
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*out);
}

awaitable<std::optional<ScriptOutput>> WinRmClient::run_within(std::string script, std::chrono::nanoseconds limit) {
  // No time at all: given up before it starts (a race with a zero timer
  // would let a quick run win now and then).
  if (limit <= std::chrono::nanoseconds::zero()) co_return std::nullopt;
  auto winner = co_await race(run(std::move(script)), wait_for(limit));
  if (winner.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(winner));
}

}  // namespace pelorix::winrm
