// One script run = one authenticated connection:
//   POST (NEGOTIATE, empty body) → 401 with the CHALLENGE
//   Create shell (AUTHENTICATE + first sealed body) → Command → Send stdin
//   → Receive until Done (a time-out fault just means "ask again")
//   → Signal terminate → Delete shell.
// The NTLM context belongs to the TCP connection, so a connection that curl
// had to open anew in the middle of a run is an error, not something to
// paper over.
#include "transport/winrm/winrm_client.hpp"


#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "base/ascii.hpp"
#include "base/offload_within.hpp"
#include "base/white_space.hpp"
#include "base/curl_library.hpp"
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

const CurlLibrary& loaded_curl() {
  try {
    return curl_library();
  } catch (const std::runtime_error& e) {
    throw WinRmCallError(e.what());
  }
}

// One HTTP connection to the endpoint, authenticated on its first request.
class Connection {
 public:
  Connection(const WinRmClientSettings& s, std::string url, const NtlmIdentity& id)
      : s_(s), url_(std::move(url)), id_(id), api_(loaded_curl()), curl_(api_.easy_init()) {
    if (!curl_) throw WinRmCallError("curl 初始化失败");
    api_.easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    api_.easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    api_.easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(s.connect_timeout.count()));
    api_.easy_setopt(curl_, CURLOPT_TIMEOUT, static_cast<long>(s.operation_timeout.count() + 10));
    api_.easy_setopt(curl_, CURLOPT_POST, 1L);
    api_.easy_setopt(curl_, CURLOPT_PROXY, "");  // the endpoint is addressed directly
    api_.easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Connection::on_body);
    api_.easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    api_.easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Connection::on_header);
    api_.easy_setopt(curl_, CURLOPT_HEADERDATA, this);
    if (s.tls && s.accept_invalid_certs) {
      api_.easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
      api_.easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
    }
  }
  ~Connection() { api_.easy_cleanup(curl_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one SOAP request and answers the SOAP reply (faults included:
  // the caller reads them).
  std::string call(const std::string& soap) {
    if (!sec_) authenticate_start();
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
    long status = perform(headers, body);
    if (status == 401) throw WinRmCallError("NTLM 认证失败（用户名或密码错误，或主机拒绝了该账户）");
    if (status != 200 && status != 500) throw WinRmCallError("HTTP " + std::to_string(status));
    if (s_.tls) return std::move(reply_);
    if (!ascii_istarts_with(content_type_, "multipart/encrypted")) {
      if (status == 500 && reply_.empty()) throw WinRmCallError("HTTP 500");
      throw WinRmCallError("主机回复未加密");
    }
    return open_sealed(*sec_, reply_);
  }

 private:
  void authenticate_start() {
    std::string negotiate = ntlm_negotiate_message();
    long status = perform({"Authorization: Negotiate " + b64(negotiate)}, {});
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

  long perform(const std::vector<std::string>& header_lines, const std::string& body) {
    curl_slist* list = nullptr;
    for (const auto& h : header_lines) list = api_.slist_append(list, h.c_str());
    list = api_.slist_append(list, "Expect:");
    api_.easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    api_.easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    api_.easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    reply_.clear();
    content_type_.clear();
    challenge_header_.clear();
    overflow_ = false;
    CURLcode rc = api_.easy_perform(curl_);
    api_.slist_free_all(list);
    if (overflow_) throw WinRmCallError("回复超过上限");
    if (rc != CURLE_OK) {
      if (rc == CURLE_OPERATION_TIMEDOUT) throw WinRmCallError("请求超时");
      throw WinRmCallError(api_.easy_strerror(rc));
    }
    long connects = 0;
    api_.easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &connects);
    if (connects > 0 && requests_++ > 0) throw WinRmCallError("连接在会话中途被关闭");
    long status = 0;
    api_.easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  static std::size_t on_body(char* p, std::size_t size, std::size_t n, void* self) {
    auto* c = static_cast<Connection*>(self);
    std::size_t len = size * n;
    // A reply holds at most one envelope plus framing; the output cap is
    // checked over the whole run by the caller.
    if (c->reply_.size() + len > std::size_t(c->s_.max_envelope) * 4 + (1u << 16)) {
      c->overflow_ = true;
      return 0;
    }
    c->reply_.append(p, len);
    return len;
  }

  static std::size_t on_header(char* p, std::size_t size, std::size_t n, void* self) {
    auto* c = static_cast<Connection*>(self);
    std::string_view line(p, size * n);
    if (ascii_istarts_with(line, "WWW-Authenticate:")) {
      std::string v = std::string(trim_white_space(line.substr(17)));
      if (ascii_istarts_with(v, "Negotiate ")) c->challenge_header_ = std::string(trim_white_space(std::string_view(v).substr(10)));
    } else if (ascii_istarts_with(line, "Content-Type:")) {
      c->content_type_ = std::string(trim_white_space(line.substr(13)));
    }
    return size * n;
  }

  const WinRmClientSettings& s_;
  std::string url_;
  const NtlmIdentity& id_;
  const CurlLibrary& api_;
  CURL* curl_;
  std::optional<NtlmSecurity> sec_;
  std::string authenticate_;
  std::string reply_, content_type_, challenge_header_;
  bool overflow_ = false;
  long requests_ = 0;
};

// A reply that is a fault becomes an error; anything else is returned.
std::string checked(std::string reply, std::string_view step) {
  std::optional<WsmanFault> fault;
  try {
    fault = wsman_fault(reply);
  } catch (const std::invalid_argument& e) {
    throw WinRmCallError(std::string(step) + ": " + e.what());
  }
  if (fault) throw WinRmCallError(std::string(step) + ": " + fault->message());
  return reply;
}

template <class F>
auto read_reply(std::string_view step, F f) {
  try {
    return f();
  } catch (const std::invalid_argument& e) {
    throw WinRmCallError(std::string(step) + ": " + e.what());
  }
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

ScriptOutput WinRmClient::run_blocking(const std::string& script, const std::atomic<bool>* abandoned) {
  WsmanTarget target{url_, settings_.max_envelope, static_cast<std::uint32_t>(settings_.operation_timeout.count())};
  Connection conn(settings_, url_, identity_->ntlm);
  std::string create = checked(conn.call(wsman_create_shell(target, wsman_message_id(), settings_.codepage)), "创建 Shell");
  std::string shell_id = read_reply("创建 Shell", [&] { return wsman_shell_id(create); });
  std::string command_id;
  auto cleanup = [&] {
    // Best effort: the host may be gone by now.
    try {
      if (!command_id.empty()) conn.call(wsman_signal_terminate(target, wsman_message_id(), shell_id, command_id));
      conn.call(wsman_delete_shell(target, wsman_message_id(), shell_id));
    } catch (...) {
    }
  };
  try {
    std::string cmd = checked(conn.call(wsman_command(target, wsman_message_id(), shell_id, "powershell.exe",
                                                      powershell_bootstrap_arguments())),
                              "启动命令");
    command_id = read_reply("启动命令", [&] { return wsman_command_id(cmd); });
    std::string input = powershell_stdin_for(script);
    for (std::size_t at = 0; at < input.size(); at += kStdinChunk) {
      bool last = at + kStdinChunk >= input.size();
      checked(conn.call(wsman_send(target, wsman_message_id(), shell_id, command_id,
                                   std::string_view(input).substr(at, kStdinChunk), last)),
              "发送输入");
    }
    WsmanOutput out;
    while (!out.done) {
      if (abandoned && abandoned->load()) throw WinRmCallError("调用方已放弃等待");
      std::string reply = conn.call(wsman_receive(target, wsman_message_id(), shell_id, command_id));
      auto fault = read_reply("读取输出", [&] { return wsman_fault(reply); });
      if (fault) {
        if (fault->operation_timeout()) continue;
        throw WinRmCallError("读取输出: " + fault->message());
      }
      read_reply("读取输出", [&] {
        wsman_read_output(reply, command_id, out);
        return 0;
      });
      if (out.stdout_bytes.size() + out.stderr_bytes.size() > settings_.max_output)
        throw WinRmCallError("命令输出超过 " + std::to_string(settings_.max_output >> 20) + " MiB 上限");
    }
    cleanup();
    return {std::move(out.stdout_bytes), std::move(out.stderr_bytes), out.exit_code.value_or(0)};
  } catch (...) {
    cleanup();
    throw;
  }
}

awaitable<ScriptOutput> WinRmClient::run(std::string script) {
  auto self = shared_from_this();
  // Named first (see runtime.hpp).
  auto job = offload_to(remote_pool(), [self, script = std::move(script)] { return self->run_blocking(script, nullptr); });
  co_return co_await std::move(job);
}

awaitable<std::optional<ScriptOutput>> WinRmClient::run_within(std::string script, std::chrono::nanoseconds limit) {
  auto self = shared_from_this();
  // Named first (see runtime.hpp).
  auto job = offload_within(remote_pool(), limit, [self, script = std::move(script)](const std::atomic<bool>& abandoned) {
    return self->run_blocking(script, &abandoned);
  });
  co_return co_await std::move(job);
}

}  // namespace pelorix::winrm
