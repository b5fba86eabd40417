/*
 * Turns a model's reply, streamed or whole, into one ChatResult. StreamReply::feed passes the
 * bytes to the SSE reader, and parse_stream_chunk adds each payload to the accumulator and reports
 * progress to the sink. StreamReply::finish then converts the accumulator or, if no data line was
 * seen, tries the kept body as one JSON document. It moves the gathered state out, so it is to be
 * called once, after the last feed. Payloads that are not valid JSON are skipped, while exceeded
 * limits throw.
 */
#include "ai/provider/chat_reply.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include "records/checked_members.hpp"
#include "records/json_text.hpp"
#include "records/record.hpp"
#include "base/error.hpp"
#include "base/white_space.hpp"

namespace pelorix::ai {
namespace {

using records::CheckedView;
using records::JType;
using records::members_of;
using records::text_of;

// Accepts a non-negative integer or its decimal text: " +42 " gives 42, while "-3", "4.5" and
// blank text give nothing.
std::optional<std::uint64_t> count_in(const CheckedView& v) {
  if (v.type() == JType::Integer) {
    if (v.negative()) return std::nullopt;
    return v.magnitude();
  }
  if (v.type() != JType::String) return std::nullopt;
  const std::string s = v.str();
  std::string_view text = trim_white_space(s);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be digits, and a number too large for 64 bits is rejected rather than cut.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Appends one streamed piece, keeping the assembled texts within the limit.
void assemble(StreamAccumulator& acc, std::string& to, std::string_view piece) {
  // Written as a subtraction so the sum cannot overflow; `assembled` stays at or below the limit,
  // so the difference cannot wrap. With a limit of 100 and 90 used, 10 bytes fit and 11 throw
  // before anything is appended.
  if (piece.size() > acc.limit - acc.assembled) throw reply_too_large(acc.limit);
  acc.assembled += piece.size();
  to += piece;
}

StreamAccumulator::PendingCall& call_at(StreamAccumulator& acc, std::uint64_t index) {
  auto it = acc.calls.find(index);
  if (it != acc.calls.end()) return it->second;
  // Only a new index can hit the cap; calls already begun keep receiving pieces.
  if (acc.calls.size() >= kMaxToolCalls) throw too_many_tool_calls();
  return acc.calls[index];
}

void apply_delta(const CheckedView& delta, StreamAccumulator& acc, ChatStreamSink& sink) {
  auto [reasoning, content, calls] = members_of(delta, {"reasoning_content", "content", "tool_calls"});
  if (auto piece = text_of(reasoning)) {
    assemble(acc, acc.reasoning, *piece);
    sink.reasoning(*piece);
  }
  if (auto piece = text_of(content)) {
    assemble(acc, acc.content, *piece);
    sink.text(*piece);
  }
  if (!calls || calls->type() != JType::Array) return;
  calls->for_each_element([&](const CheckedView& c) {
    auto [index, id, fn] = members_of(c, {"index", "id", "function"});
    // A piece without a readable index goes to call 0.
    auto& call = call_at(acc, records::count_of(index).value_or(0));
    if (auto text = text_of(id)) {
      // A later id replaces the earlier one; counted all the same.
      call.id.clear();
      assemble(acc, call.id, *text);
    }
    if (!fn) return;
    auto [name, args] = members_of(*fn, {"name", "arguments"});
    if (auto piece = text_of(name)) assemble(acc, call.name, *piece);
    if (auto piece = text_of(args)) {
      assemble(acc, call.arguments, *piece);
      // Reports the total length so far, not this piece's. The name is joined first, so a piece
      // carrying both is reported with its name.
      sink.tool_args(call.name, call.arguments.size());
    }
  });
}

}  // namespace

std::uint64_t json_path_u64(const CheckedView& value, std::initializer_list<std::vector<std::string_view>> paths) {
  for (const auto& path : paths) {
    std::optional<CheckedView> at = value;
    for (auto key : path) {
      at = records::member_of(*at, key);
      if (!at) break;
    }
    if (!at) continue;
    // A readable zero ends the search, so {"prompt_tokens": 0, "input_tokens": 7} gives 0; a
    // missing or unreadable value moves on to the next path.
    if (auto n = count_in(*at)) return *n;
  }
  return 0;
}

Usage parse_usage(const CheckedView& usage) {
  Usage u;
  u.prompt_tokens = json_path_u64(usage, {{"prompt_tokens"}, {"input_tokens"}});
  u.completion_tokens = json_path_u64(usage, {{"completion_tokens"}, {"output_tokens"}});
  u.cached_tokens = json_path_u64(usage, {{"prompt_tokens_details", "cached_tokens"},
                                          {"input_tokens_details", "cached_tokens"},
                                          {"prompt_cache_hit_tokens"},
                                          {"cached_tokens"},
                                          {"cache_read_input_tokens"}});
  // The hit count is consulted only when no prompt total was found. With 300 hits and 50 misses
  // the prompt becomes 350.
  std::uint64_t hit = u.prompt_tokens == 0 ? json_path_u64(usage, {{"prompt_cache_hit_tokens"}}) : 0;
  if (hit != 0) {
    // A provider that splits the prompt into cache hits and misses only.
    std::uint64_t miss = json_path_u64(usage, {{"prompt_cache_miss_tokens"}});
    // The sum stops at the largest 64-bit value instead of wrapping to a small one.
    u.prompt_tokens = miss > std::numeric_limits<std::uint64_t>::max() - hit ? std::numeric_limits<std::uint64_t>::max()
                                                                              : hit + miss;
  }
  // Cached tokens are part of the prompt, so they are capped at it. With an unknown prompt (0) the
  // reported figure is left alone.
  if (u.prompt_tokens != 0 && u.cached_tokens > u.prompt_tokens) u.cached_tokens = u.prompt_tokens;
  return u;
}

void parse_stream_chunk(std::string_view payload, StreamAccumulator& acc, ChatStreamSink& sink) {
  std::string_view checked;
  try {
    checked = records::check_text(payload);
  } catch (const records::ReadError&) {
    return;
  }
  const CheckedView chunk(checked);
  if (chunk.type() != JType::Object) return;
  auto [usage, choices] = members_of(chunk, {"usage", "choices"});
  if (usage) {
    Usage u = parse_usage(*usage);
    // An all-zero report must not wipe out counts that came in an earlier chunk.
    if (u.prompt_tokens != 0 || u.completion_tokens != 0) acc.usage = u;
  }
  if (!choices || choices->type() != JType::Array) return;
  std::optional<CheckedView> first;
  choices->for_each_element([&](const CheckedView& c) {
    if (!first) first = c;
  });
  if (!first || first->type() != JType::Object) return;
  auto [reason, delta] = members_of(*first, {"finish_reason", "delta"});
  // An empty reason or the text "null" counts as not finished yet and leaves an earlier reason
  // standing.
  if (auto r = text_of(reason); r && !r->empty() && *r != "null") acc.finish_reason = std::move(*r);
  if (delta && delta->type() == JType::Object) apply_delta(*delta, acc, sink);
}

ChatResult finish_stream(StreamAccumulator acc) {
  ChatResult r;
  r.content = std::move(acc.content);
  r.reasoning = std::move(acc.reasoning);
  r.finish_reason = std::move(acc.finish_reason);
  r.usage = acc.usage;
  for (auto& [index, call] : acc.calls) {
    r.tool_calls.push_back(
        ToolCall{std::move(call.id), "function", FunctionCall{std::move(call.name), std::move(call.arguments)}});
  }
  return r;
}

bool StreamReply::feed(std::string_view bytes) {
  // `received_` never passes `limit_`, so the subtraction cannot wrap. This counts raw bytes with
  // the stream's framing; the accumulator separately counts the assembled texts.
  if (bytes.size() > limit_ - received_) throw reply_too_large(limit_);
  received_ += bytes.size();
  // Keeps this piece too while no data line has been seen; if it brings the first one, the swap
  // below drops everything kept.
  if (!sse_.saw_data()) append_reply_bytes(plain_, bytes, limit_);
  bool more = sse_.feed(bytes, [this](std::string_view payload) { parse_stream_chunk(payload, acc_, sink_); });
  // Swapping with an empty string gives the memory back, which clear() need not do.
  if (sse_.saw_data()) std::string().swap(plain_);
  return more;
}

ChatResult StreamReply::finish() {
  if (!sse_.saw_data()) {
    // The local owns the text that `checked` points into and must live until the reply is parsed.
    std::string plain = std::move(plain_);
    std::string_view checked;
    try {
      checked = records::check_text(plain);
    } catch (const records::ReadError&) {
    }
    // A body that is not JSON falls through and yields the empty accumulator's result, not an
    // error.
    if (!checked.empty()) return parse_whole_reply(CheckedView(checked));
  }
  return finish_stream(std::move(acc_));
}

ChatResult parse_whole_reply(const CheckedView& reply) {
  auto [choices, usage] = members_of(reply, {"choices", "usage"});
  std::optional<CheckedView> choice;
  if (choices && choices->type() == JType::Array) {
    choices->for_each_element([&](const CheckedView& c) {
      if (!choice) choice = c;
    });
  }
  if (!choice) throw AppError(ErrorKind::AiProvider, "响应缺少 choices");
  ChatResult r;
  auto [message, reason] = members_of(*choice, {"message", "finish_reason"});
  // A missing message is read as JSON null, giving empty texts and no calls.
  auto [content, reasoning, calls] = members_of(message.value_or(CheckedView("null")),
                                                {"content", "reasoning_content", "tool_calls"});
  r.content = text_of(content).value_or(std::string());
  r.reasoning = text_of(reasoning).value_or(std::string());
  if (calls && calls->type() == JType::Array) {
    // Checked on the listed number before any call is read, so badly written ones count towards
    // the cap.
    if (calls->size() > kMaxToolCalls) throw too_many_tool_calls();
    calls->for_each_element([&](const CheckedView& c) {
      try {
        r.tool_calls.push_back(records::Kind<ToolCall>::read(c));
      } catch (const records::ReadError&) {
        // a call the model wrote badly is left out, the rest still run
      }
    });
  }
  r.finish_reason = text_of(reason).value_or(std::string());
  if (usage) r.usage = parse_usage(*usage);
  return r;
}

}  // namespace pelorix::ai
