// The event-stream reply: line cutting whatever the chunking, chunk
// assembly into content, reasoning and tool calls, usage shapes, and the
// tool-argument progress spacing.
#include <gtest/gtest.h>

#include "ai/provider/chat_reply.hpp"
#include "ai/provider/sse_reader.hpp"
#include "ai/provider/truncate.hpp"
#include "recording_channel.hpp"
#include "records/json_text.hpp"
#include "base/error.hpp"

namespace pelorix::ai {
namespace {

// Feeds hand-written reply text to the parsing layers with no network involved. SseReader cuts
// bytes into data payloads, parse_stream_chunk adds one payload to a StreamAccumulator and reports
// progress to the sink, and finish_stream turns the accumulator into a ChatResult. StreamReply
// takes raw bytes and assembles them under a size limit, while parse_whole_reply reads a reply
// that was not streamed. The recording sink's clock moves only when a test advances it, so event
// spacing can be checked exactly.
records::CheckedView checked(std::string_view text) { return records::CheckedView(records::check_text(text)); }

std::vector<std::string> payloads_of(const std::vector<std::string>& pieces, bool* stopped = nullptr) {
  SseReader reader;
  std::vector<std::string> out;
  bool more = true;
  for (const auto& p : pieces) {
    more = reader.feed(p, [&](std::string_view payload) { out.emplace_back(payload); });
    // feed returns false once it has met [DONE], and the remaining pieces are then not offered to
    // the reader at all.
    if (!more) break;
  }
  if (stopped) *stopped = !more;
  return out;
}

TEST(SseReader, TakesOnlyCompleteDataLinesWhateverTheChunking) {
  // "你" is e4 bd a0: split across pieces it must still decode whole.
  const std::string stream =
      ": ping\n"
      "event: message\n"
      "data: {\"a\":\"你\"}\r\n"
      "\n"
      "data:{\"no\":\"space\"}\n"
      "data:   {\"b\":1}   \n"
      "data: \xff\n"
      "data: tail-without-newline";
  // Only three lines survive. The comment, the event line, the blank line and the "data:" without
  // a space are skipped, the carriage return and outer spaces are trimmed, the bad byte becomes
  // U+FFFD, and the last line is held back because its newline never came.
  const std::vector<std::string> expected{"{\"a\":\"你\"}", "{\"b\":1}", "\xEF\xBF\xBD"};
  std::vector<std::vector<std::string>> chunkings;
  chunkings.push_back({stream});
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  chunkings.push_back(bytes);
  // The first bd byte in the text is the second byte of "你", so the first piece ends right after
  // e4.
  auto split = stream.find("\xbd");
  chunkings.push_back({stream.substr(0, split), stream.substr(split)});
  for (const auto& pieces : chunkings) EXPECT_EQ(payloads_of(pieces), expected) << pieces.size() << " pieces";
}

TEST(SseReader, DoneStopsTheStreamAndLaterLinesAreNotRead) {
  bool stopped = false;
  // The reader itself must drop "2", which shares a piece with [DONE]; "3" is never fed because
  // payloads_of leaves its loop.
  auto got = payloads_of({"data: 1\ndata: [DONE]\ndata: 2\n", "data: 3\n"}, &stopped);
  EXPECT_EQ(got, std::vector<std::string>{"1"});
  EXPECT_TRUE(stopped);
}

// True when the step fails with the size error, false when it does not throw. Other exception
// types pass through and fail the test.
bool too_large(const std::function<void()>& step) {
  try {
    step();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::AiProvider);
    EXPECT_TRUE(e.display().find("模型响应过大（超过 ") != std::string::npos) << e.display();
    return true;
  }
  return false;
}

TEST(SseReader, ALineLongerThanItsLimitFailsHoweverItArrives) {
  constexpr std::size_t kLimit = 64;
  // The prefix "data: " takes 6 bytes, so 58 letters bring the line to exactly 64.
  const std::string fits = "data: " + std::string(kLimit - 6, 'x');  // the limit exactly, "\n" not counted
  const std::string over = fits + "y";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool fails;
  };
  // The last case sends 50 pieces of 15 bytes, 750 in all against a limit of 64, and must pass,
  // since the limit holds for one line and not for the whole stream. The unended case must fail
  // without a newline ever arriving, or an endless line could grow without bound.
  const Case cases[] = {
      {"at the limit, whole", {fits + "\n"}, false},
      {"at the limit, in pieces", {fits.substr(0, 10), fits.substr(10), "\n"}, false},
      {"over, whole", {over + "\n"}, true},
      {"over, its end after a piece", {over.substr(0, 30), over.substr(30) + "\n"}, true},
      {"over, never ended", {over.substr(0, 30), over.substr(30)}, true},
      {"many short lines add up to far more", std::vector<std::string>(50, "data: 1\n: ping\n"), false},
  };
  for (const auto& c : cases) {
    SseReader reader(kLimit);
    std::size_t payloads = 0;
    bool failed = too_large([&] {
      for (const auto& p : c.pieces) reader.feed(p, [&](std::string_view) { ++payloads; });
    });
    EXPECT_EQ(failed, c.fails) << c.what;
    if (!c.fails) {
      // Guards against a reader that avoids the error by silently dropping the line.
      EXPECT_GT(payloads, 0u) << c.what;
    }
  }
}

TEST(StreamAssembly, AStreamPastItsLimitFailsAndOneWithinItIsAssembled) {
  constexpr std::size_t kLimit = 1000;
  const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"ab\"}}]}\n";  // 47 bytes
  {
    test::RecordingSink rec;
    StreamReply reply(rec.sink, kLimit);
    std::size_t sent = 0;
    // Sends as many whole lines as fit: 21 lines of 47 bytes make 987, and one more would make
    // 1034.
    while (sent + line.size() <= kLimit) {
      EXPECT_TRUE(reply.feed(line));
      sent += line.size();
    }
    // Each line carries the two letters "ab", so 21 lines give 42 bytes of content.
    EXPECT_EQ(reply.finish().content.size(), 2 * (kLimit / line.size()));
  }
  {
    test::RecordingSink rec;
    StreamReply reply(rec.sink, kLimit);
    EXPECT_TRUE(too_large([&] {
      for (;;) reply.feed(line);
    }));
    // The line that crosses the limit must not reach the sink, so there are at most 21 frames.
    EXPECT_LE(rec.emitter->json_frames().size(), kLimit / line.size());
  }
  {
    // Not a stream at all: kept to be read as one document, within the same limit.
    test::RecordingSink rec;
    StreamReply reply(rec.sink, kLimit);
    // The 8 bytes that open the document and 1000 letters come to 1008. The failure must come from
    // feed itself, without waiting for finish.
    EXPECT_TRUE(too_large([&] { reply.feed("{\"pad\":\"" + std::string(kLimit, 'p')); }));
  }
}

TEST(StreamAssembly, TheAssembledTextsStayWithinTheLimitThoughBadBytesGrowThem) {
  // Each bad byte reads as a three-byte replacement character: 400 of them
  // are far within the raw limit and past it once assembled.
  constexpr std::size_t kLimit = 1000;
  const std::string bad(400, '\xff');
  for (const char* member : {"content", "reasoning_content"}) {
    test::RecordingSink rec;
    StreamReply reply(rec.sink, kLimit);
    EXPECT_TRUE(too_large([&] {
      // 400 bad bytes grow to 1200, past the limit of 1000. Both members are tried because each
      // text must be held to it.
      reply.feed(std::string("data: {\"choices\":[{\"delta\":{\"") + member + "\":\"" + bad + "\"}}]}\n");
    })) << member;
  }
  test::RecordingSink rec;
  StreamReply reply(rec.sink, kLimit);
  const std::string args = "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"" +
                           std::string(200, '\xff') + "\"}}]}}]}\n";
  EXPECT_TRUE(reply.feed(args));  // 600 bytes assembled
  // The second piece brings the arguments to 1200 bytes although only 554 raw bytes have arrived,
  // so the assembled size has to add up over the chunks.
  EXPECT_TRUE(too_large([&] { reply.feed(args); }));
}

// Whether `step` fails with the AiProvider error whose text is `text`.
bool fails_with(const std::function<void()>& step, std::string_view text) {
  try {
    step();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::AiProvider);
    EXPECT_EQ(e.text(), text);
    return true;
  }
  return false;
}

TEST(ReplyLimits, MoreToolCallsThanTheCapEndTheCall) {
  constexpr std::string_view kTooMany = "模型返回的工具调用过多（超过 128 个）";
  auto stream_call = [](std::size_t index) {
    return "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":" + std::to_string(index) +
           ",\"id\":\"c\",\"function\":{\"name\":\"n\",\"arguments\":\"{}\"}}]}}]}";
  };
  auto whole_with = [](std::size_t calls) {
    std::string list;
    for (std::size_t i = 0; i < calls; ++i)
      list += std::string(i ? "," : "") + R"({"id":"c","type":"function","function":{"name":"n","arguments":"{}"}})";
    return R"({"choices":[{"message":{"tool_calls":[)" + list + "]}}]}";
  };
  // The two counts sit on either side of the cap: 128 calls must pass and the 129th must fail,
  // streamed or whole.
  for (std::size_t calls : {std::size_t{128}, std::size_t{129}}) {
    test::RecordingSink rec;
    StreamAccumulator acc;
    const bool over = fails_with(
        [&] {
          // Indexes run 0, 7, 14 and so on up to 889 for 128 calls, so the cap has to count
          // distinct calls and not look at the highest index.
          for (std::size_t i = 0; i < calls; ++i) parse_stream_chunk(stream_call(i * 7), acc, rec.sink);
          // pieces of a call already open never count again
          for (int again = 0; again < 300; ++again) parse_stream_chunk(stream_call(0), acc, rec.sink);
        },
        kTooMany);
    EXPECT_EQ(over, calls > 128) << calls << " streamed";
    if (!over) {
      EXPECT_EQ(finish_stream(std::move(acc)).tool_calls.size(), 128u);
    }

    const std::string whole = whole_with(calls);
    // Stays 0 when the parse throws, so it is compared only for the count that is allowed.
    std::size_t read = 0;
    EXPECT_EQ(fails_with([&] { read = parse_whole_reply(checked(whole)).tool_calls.size(); }, kTooMany), calls > 128)
        << calls << " whole";
    if (calls <= 128) {
      EXPECT_EQ(read, calls);
    }
  }
}

TEST(StreamAssembly, JoinsTextReasoningAndToolCallsByIndex) {
  test::RecordingSink rec;
  StreamAccumulator acc;
  const char* chunks[] = {
      R"({"choices":[{"delta":{"reasoning_content":"想"}}]})",
      R"({"choices":[{"delta":{"content":"ls"}}]})",
      R"({"choices":[{"delta":{"content":""}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b1","function":{"name":"read","arguments":"{\"p\""}}]}}]})",
      // no index: joins index 0
      R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"ex","arguments":""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a1","function":{"name":"ec","arguments":"{}"}}]}}]})",
      // a later id wins
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a2"}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":":1}"}}]}}]})",
      R"({"choices":[{"finish_reason":"tool_calls","delta":{}}]})",
      R"({"choices":[{"finish_reason":"null"}]})",
      R"({"choices":[{"finish_reason":null}]})",
      R"({"choices":[{"delta":{"content":"ignored"}},{"delta":{"content":"second choice"}}],"x":1})",
  };
  for (const char* c : chunks) {
    parse_stream_chunk(c, acc, rec.sink);
    // 200 ms is more than the 120 ms spacing of tool-argument events, so none of them is held back
    // and the frame list below is complete.
    rec.clock.advance(200);
  }
  // Text that is not JSON and JSON that is not an object are both passed over; neither throws nor
  // changes what has been gathered.
  parse_stream_chunk("not json", acc, rec.sink);
  parse_stream_chunk("[1,2]", acc, rec.sink);
  ChatResult r = finish_stream(std::move(acc));

  // Text is taken from the first choice only, so "second choice" is missing here.
  EXPECT_EQ(r.content, "lsignored");
  EXPECT_EQ(r.reasoning, "想");
  // Neither the later string "null" nor a real null replaces the reason already found.
  EXPECT_EQ(r.finish_reason, "tool_calls");
  ASSERT_EQ(r.tool_calls.size(), 2u);
  // Calls come out in index order although index 1 arrived first. The name is joined from "ex" and
  // "ec", while the id is replaced and not joined.
  EXPECT_EQ(r.tool_calls[0].id, "a2");
  EXPECT_EQ(r.tool_calls[0].type, "function");
  EXPECT_EQ(r.tool_calls[0].function.name, "exec");
  EXPECT_EQ(r.tool_calls[0].function.arguments, "{}");
  EXPECT_EQ(r.tool_calls[1].id, "b1");
  EXPECT_EQ(r.tool_calls[1].function.name, "read");
  EXPECT_EQ(r.tool_calls[1].function.arguments, "{\"p\":1}");

  // The chars value is the length of all arguments so far: 4 for the first piece of "read", then 7
  // once the 3 characters of the second are added. The chunk that carried only a new id gives no
  // event, but an empty content string still gives a delta.
  const std::vector<json> expected = {
      {{"type", "reasoning"}, {"text", "想"}},
      {{"type", "delta"}, {"text", "ls"}},
      {{"type", "delta"}, {"text", ""}},
      {{"type", "toolArgs"}, {"tool", "read"}, {"chars", 4}},
      {{"type", "toolArgs"}, {"tool", "ex"}, {"chars", 0}},
      {{"type", "toolArgs"}, {"tool", "exec"}, {"chars", 2}},
      {{"type", "toolArgs"}, {"tool", "read"}, {"chars", 7}},
      {{"type", "delta"}, {"text", "ignored"}},
  };
  EXPECT_EQ(rec.emitter->json_frames(), expected);
}

TEST(StreamAssembly, TheLastNonZeroUsageWins) {
  test::RecordingSink rec;
  StreamAccumulator acc;
  for (const char* c : {R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})",
                        R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":4}}})",
                        R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})", R"({"usage":null})"}) {
    parse_stream_chunk(c, acc, rec.sink);
  }
  // The second report replaces the first and is not added to it, hence 12 and not 22. The zero
  // report and the null that follow leave it alone.
  EXPECT_EQ(acc.usage, (Usage{12, 7, 4, 0}));
}

TEST(ParseUsage, ReadsEveryKnownShape) {
  struct Case {
    const char* what;
    const char* usage;
    Usage expected;
  };
  // Where only hits and misses are given, the prompt count is their sum, 30 + 70 = 100, with the
  // 30 hits as the cached part. A cached count may not exceed the prompt, so 50 against 10 becomes
  // 10.
  const Case cases[] = {
      {"openai", R"({"prompt_tokens":10,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":4}})", {10, 3, 4, 0}},
      {"input/output names", R"({"input_tokens":8,"output_tokens":2,"input_tokens_details":{"cached_tokens":1}})", {8, 2, 1, 0}},
      {"cache hits and misses only", R"({"prompt_cache_hit_tokens":30,"prompt_cache_miss_tokens":70})", {100, 0, 30, 0}},
      {"cached above prompt is lowered", R"({"prompt_tokens":10,"cached_tokens":50})", {10, 0, 10, 0}},
      {"count as text", R"({"prompt_tokens":" 42 ","completion_tokens":"+5"})", {42, 5, 0, 0}},
      {"the first path found wins, even 0", R"({"prompt_tokens":0,"input_tokens":7})", {0, 0, 0, 0}},
      {"negative, fractional and bad text are absent", R"({"prompt_tokens":-1,"input_tokens":2.5,"completion_tokens":"-3","output_tokens":"x"})", {0, 0, 0, 0}},
      {"cache_read_input_tokens", R"({"input_tokens":9,"cache_read_input_tokens":6})", {9, 0, 6, 0}},
      {"not an object", "null", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_usage(checked(c.usage)), c.expected) << c.what;
}

TEST(ToolArgsSpacing, OneEventPer120msOfOneCall) {
  test::RecordingSink rec;
  rec.sink.tool_args("a", 1);  // the first always goes out
  rec.clock.advance(50);
  rec.sink.tool_args("a", 2);
  rec.clock.advance(100);  // 150 ms after the first
  // The gap is measured from the last event sent, not the last one offered: 150 ms have passed
  // since the first, though only 100 since the one held back.
  rec.sink.tool_args("a", 3);
  rec.clock.advance(-10);  // a clock reading earlier than the last event
  // The clock now reads 140 ms while the last event went out at 150. The negative gap must count
  // as too short and not wrap round to a huge one.
  rec.sink.tool_args("a", 4);
  ASSERT_EQ(rec.emitter->json_frames().size(), 2u);
  EXPECT_EQ(rec.emitter->json_frames()[0]["chars"], 1);
  EXPECT_EQ(rec.emitter->json_frames()[1]["chars"], 3);

  test::RecordingSink next_call;  // a new call's sink starts afresh
  next_call.sink.tool_args("a", 9);
  EXPECT_EQ(next_call.emitter->json_frames().size(), 1u);
}

TEST(WholeReply, KeepsReadableToolCallsAndRefusesAReplyWithoutChoices) {
  auto r = parse_whole_reply(checked(R"({"choices":[{"finish_reason":"stop","message":{"content":"hi",
      "reasoning_content":"r","tool_calls":[{"id":"1","type":"function","function":{"name":"n","arguments":"{}"}},
      {"id":"2"}]}}],"usage":{"prompt_tokens":3}})"));
  EXPECT_EQ(r.content, "hi");
  EXPECT_EQ(r.reasoning, "r");
  EXPECT_EQ(r.finish_reason, "stop");
  // The second entry has an id but no function, so it is left out without failing the reply.
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].id, "1");
  EXPECT_EQ(r.usage.prompt_tokens, 3u);

  for (const char* bad : {R"({"choices":[]})", R"({"error":{"message":"x"}})", "[1]"}) {
    try {
      parse_whole_reply(checked(bad));
      // Reached only when the parse did not throw.
      ADD_FAILURE() << bad;
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(), "AI 提供方错误: 响应缺少 choices") << bad;
    }
  }
}

TEST(TruncateWithEllipsis, CutsAtACharacterBoundary) {
  std::string han;
  for (int i = 0; i < 200; ++i) han += "字";  // 600 bytes
  std::string cut = truncate_with_ellipsis(han, 500);
  // Each character takes 3 bytes, so the cut falls back from 500 to 498, which is 166 whole
  // characters. The ellipsis comes on top of the limit and is not counted in it.
  EXPECT_EQ(cut, han.substr(0, 498) + "…");
  EXPECT_EQ(truncate_with_ellipsis("short", 500), "short");
}

}  // namespace
}  // namespace pelorix::ai
