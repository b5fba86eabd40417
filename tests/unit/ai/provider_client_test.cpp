// The chat-completions client against our fake provider: what it sends,
// how it reads a real stream off the wire, when it falls back to a whole
// request, and that a cancellation abandons the request at once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ai/provider/provider_client.hpp"
#include "recording_channel.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "ssh/peers.hpp"

namespace pelorix::ai {
namespace {

using ssh::test::read_file;
using ssh::test::write_file;

// These tests drive the chat client over real HTTP against a Python child process. FakeProvider
// hands that process its replies in a script file and reads back its request log, while run_chat
// runs one call to its end and turns what it threw into plain fields. A test scripts the fake,
// runs the call, then compares the Outcome, the frames kept by the RecordingSink and the logged
// requests. The number of logged requests is what tells a fallback from an answer taken in place.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class FakeProvider {
 public:
  FakeProvider() : dir_(ssh::test::make_temp_dir()), port_(ssh::test::free_port()) {
    // An empty script goes to disk before the process starts, so the path given on its command
    // line already names a readable file. This is also why proc_ is assigned in the body and not
    // in the initializer list.
    script(json::object());
    proc_ = ssh::test::Process({"/usr/bin/python3", PELORIX_FAKES_DIR "/chat_provider.py", "--port",
                                std::to_string(port_), "--script", dir_ + "/script.json", "--log", dir_ + "/log.jsonl"},
                               dir_ + "/provider.out");
    // Without this wait the first chat call could reach the port before anything listens on it.
    // gtest's ASSERT macros cannot be used in a constructor, so a failure is only recorded here,
    // together with the child's own output.
    EXPECT_TRUE(ssh::test::wait_for_port(port_)) << read_file(dir_ + "/provider.out");
  }
  ~FakeProvider() { ssh::test::stop_and_remove(proc_, dir_); }

  void script(const json& s) { write_file(dir_ + "/script.json", s.dump()); }
  // Each log line is one JSON document. A log that does not exist yet gives an empty list, because
  // the stream fails to open and the loop never runs.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(dir_ + "/log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  ProviderConfig config(bool stream = true) const {
    ProviderConfig c;
    // The trailing slash is deliberate: the first test expects the path /v1/chat/completions, so
    // the client must not double the slash when it joins the two.
    c.base_url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/";
    c.api_key = SecretBuffer(std::string_view("sk-test"));
    c.model = "m1";
    c.stream = stream;
    return c;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::uint16_t port_;
  ssh::test::Process proc_;
};

// One write per piece, as hex so a piece may end inside a character.
json sse(const std::vector<std::string>& pieces) {
  json chunks = json::array();
  for (const auto& p : pieces) {
    std::string hex;
    // The unsigned type makes fmt print the byte as a number, always two digits: e4 becomes "e4"
    // and a newline "0a". Raw halves of a character could not travel in the script, since JSON
    // strings must be valid UTF-8.
    for (unsigned char c : p) hex += fmt::format("{:02x}", c);
    chunks.push_back({{"hex", hex}, {"delay", 0.02}});
  }
  return {{"chunks", chunks}};
}

// Runs one chat call on a private io_context; the error, if any, as text.
struct Outcome {
  // At most one of the three fields is set by a run. An exception that is neither ChatCancelled
  // nor AppError goes to asio::detached, which drops it and leaves all three at their defaults.
  std::optional<ChatResult> result;
  std::string error;
  bool cancelled = false;
};

Outcome run_chat(const ProviderConfig& config, test::RecordingSink& rec, const CancelToken& cancel = {},
                 std::function<awaitable<void>()> beside = {}) {
  asio::io_context io;
  Outcome out;
  auto client = provider_http_client(config);
  std::vector<ChatMessage> messages{records::ChatMessage{"user", "hi", {}, {}, {}}};
  std::vector<ToolSpec> tools{{"exec", "run", json{{"type", "object"}}}};
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        try {
          out.result = co_await chat_completion(client, messages, tools, rec.sink, cancel);
        } catch (const ChatCancelled&) {
          out.cancelled = true;
        } catch (const AppError& e) {
          out.error = e.display();
        }
      },
      asio::detached);
  // The side task shares the one thread that calls io.run(), so it can read the recorder and raise
  // the cancellation without locks, but it gets a turn only while the chat call is suspended.
  if (beside) asio::co_spawn(io, beside(), asio::detached);
  // Returns only when both coroutines have finished, which is what keeps the locals captured by
  // reference alive long enough.
  io.run();
  return out;
}

TEST(ChatCompletion, AssemblesAStreamReadOffTheWire) {
  FakeProvider fake;
  // "你好" split inside its first character, ping comments, a usage-only
  // chunk, lines after [DONE], a final line without newline.
  fake.script({{"/chat/completions",
                {sse({": ping\n\n", "data: {\"choices\":[{\"delta\":{\"content\":\"\xe4\xbd",
                      "\xa0\xe5\xa5\xbd\"}}]}\n\n",
                      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":"
                      "{\"name\":\"exec\",\"arguments\":\"{}\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n",
                      ": ping\n",
                      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":2}}\n\n",
                      "data: [DONE]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n",
                      "data: {\"choices\":[{\"delta\":{\"content\":\"tail\"}}]}"})}}});
  test::RecordingSink rec;
  auto out = run_chat(fake.config(), rec);
  ASSERT_TRUE(out.result) << out.error;
  EXPECT_EQ(out.result->content, "你好");
  EXPECT_EQ(out.result->finish_reason, "tool_calls");
  ASSERT_EQ(out.result->tool_calls.size(), 1u);
  EXPECT_EQ(out.result->tool_calls[0].function.name, "exec");
  // These counts come from a chunk whose choices array is empty, so usage has to be read even when
  // there is no delta.
  EXPECT_EQ(out.result->usage, (Usage{11, 2, 0, 0}));
  // One delta and one tool-argument event. The split character gives a single delta because its
  // line is complete only with the second piece, and "late" and "tail" give none as they follow
  // [DONE].
  ASSERT_EQ(rec.emitter->json_frames().size(), 2u);
  EXPECT_EQ(rec.emitter->json_frames()[0], (json{{"type", "delta"}, {"text", "你好"}}));

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& r = requests[0];
  EXPECT_EQ(r["path"], "/v1/chat/completions");
  EXPECT_EQ(r["headers"]["authorization"], "Bearer sk-test");
  EXPECT_EQ(r["body"]["stream"], true);
  EXPECT_EQ(r["body"]["stream_options"], (json{{"include_usage", true}}));
  // The temperature starts as a float, and 0.3f widened to double is not equal to the double 0.3,
  // so the expected value takes the same widening.
  EXPECT_EQ(r["body"]["temperature"].get<double>(), static_cast<double>(0.3f));
  EXPECT_EQ(r["body"]["tools"][0]["function"]["name"], "exec");
  EXPECT_FALSE(r["body"].contains("tool_stream"));
}

TEST(ChatCompletion, FallsBackToOneWholeRequestWhenTheStreamFails) {
  struct Case {
    const char* what;
    json stream_reply;
  };
  const Case cases[] = {
      {"401 to the stream", {{"status", 401}, {"body", std::string(600, 'e')}}},
      {"a stream that breaks off", {{"chunks", {{{"text", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"}}}}, {"drop", true}}},
  };
  // The logger is installed once per process; each case finds its own
  // warning as one more line.
  const std::filesystem::path logs = ssh::test::make_temp_dir();
  auto guard = init_logging(logs);
  std::size_t warned = 0;
  for (const auto& c : cases) {
    FakeProvider fake;
    // The first reply meets the stream request and the second the fallback. Their bodies use
    // different letters, so the error text shows which of the two was reported.
    fake.script({{"/chat/completions", {c.stream_reply, {{"status", 401}, {"body", std::string(600, 'w')}}}}});
    test::RecordingSink rec;
    auto out = run_chat(fake.config(), rec);
    // The log files are read back below, so pending lines must be on disk first.
    flush_logs();

    EXPECT_FALSE(out.result) << c.what;
    // The reported error is that of the fallback: 600 letters "w" are cut to 500 and an ellipsis
    // is added.
    EXPECT_EQ(out.error, "AI 提供方错误: HTTP 401 Unauthorized: " + std::string(500, 'w') + "…") << c.what;
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u) << c.what;
    // Adding the two counts checks in one comparison that neither streaming key is left in the
    // fallback body.
    EXPECT_EQ(requests[1]["body"].count("stream") + requests[1]["body"].count("stream_options"), 0u) << c.what;
    EXPECT_EQ(requests[1]["body"]["tools"], requests[0]["body"]["tools"]) << c.what;
    std::string log_text;
    for (const auto& f : std::filesystem::directory_iterator(logs)) log_text += read_file(f.path().string());
    // The log keeps growing over the cases, so the expected count is 1 after the first and 2 after
    // the second. The next check relies on this increment having happened.
    EXPECT_EQ(count_of(log_text, "流式请求失败，降级整块请求"), ++warned) << c.what << log_text;
    EXPECT_EQ(count_of(log_text, "pelorix_lib::ai::provider::openai_compat"), warned) << c.what << log_text;
  }
  // The logger is let go before the directory it writes to is removed.
  guard.reset();
  std::filesystem::remove_all(logs);
}

TEST(ChatCompletion, APlainJsonBodyToAStreamRequestIsReadInPlace) {
  // Deliberately not an empty success: the answer is read from the body,
  // and a 200 error document fails, both without a second request.
  struct Case {
    const char* what;
    json body;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"a whole reply", {{"choices", {{{"message", {{"content", "整块"}}}}}}, {"usage", {{"prompt_tokens", 5}}}}, "整块", ""},
      {"an error document", {{"error", {{"message", "quota"}}}}, "", "AI 提供方错误: 响应缺少 choices"},
  };
  for (const auto& c : cases) {
    FakeProvider fake;
    fake.script({{"/chat/completions", {{{"json", c.body}}}}});
    test::RecordingSink rec;
    auto out = run_chat(fake.config(), rec);
    EXPECT_EQ(out.error, c.error) << c.what;
    // An empty error string marks the case that should succeed; only then is there a result to
    // look into.
    if (c.error.empty()) {
      ASSERT_TRUE(out.result) << c.what;
      EXPECT_EQ(out.result->content, c.content);
      EXPECT_EQ(out.result->usage.prompt_tokens, 5u);
    }
    EXPECT_EQ(fake.requests().size(), 1u) << c.what;
  }
}

TEST(ChatCompletion, WithoutStreamingSendsOneWholeRequestAndNoEvents) {
  FakeProvider fake;
  fake.script({{"/chat/completions", {{{"json", {{"choices", {{{"message", {{"content", "ok"}}}}}}}}}}}});
  test::RecordingSink rec;
  auto out = run_chat(fake.config(false), rec);
  ASSERT_TRUE(out.result) << out.error;
  EXPECT_EQ(out.result->content, "ok");
  EXPECT_TRUE(rec.emitter->json_frames().empty());
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  for (const char* key : {"stream", "stream_options", "tool_stream"}) EXPECT_FALSE(requests[0]["body"].contains(key)) << key;
}

TEST(ChatCompletion, ACancellationAbandonsTheStreamAtOnceWithoutFallback) {
  FakeProvider fake;
  // One complete line, enough for exactly one delta frame before the reply stalls.
  json slow = sse({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"});
  slow["hang"] = 30;
  fake.script({{"/chat/completions", {slow}}});
  test::RecordingSink rec;
  auto cancel = std::make_shared<AsyncEvent>();
  auto started = std::chrono::steady_clock::now();
  auto out = run_chat(fake.config(), rec, cancel, [&]() -> awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Waiting for the first frame makes the cancellation land in the middle of the stream and not
    // before the request is sent. Each timer wait gives the thread back to the client, which could
    // not make progress otherwise.
    while (rec.emitter->json_frames().empty()) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    cancel->raise();
  });
  EXPECT_TRUE(out.cancelled) << out.error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(rec.emitter->json_frames().size(), 1u);
  // A second request would mean that the cancellation had been taken for a failed stream and
  // answered with the fallback.
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace pelorix::ai
