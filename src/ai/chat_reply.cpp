/*
 * Turns an AI provider's chat completion response into a ChatResult, whether it arrives as a
 * stream of events or as one JSON body. StreamReply::feed passes bytes to the event reader, whose
 * payloads go through parse_stream_chunk into a StreamAccumulator and on to the sink as they
 * arrive. StreamReply::finish then turns the accumulator into the result, or parses the kept raw
 * bytes as a whole reply when no event data was seen. Both routes read token counts through
 * parse_usage, which accepts several field layouts.
 */
#include "ai/chat_reply.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include "records/json_text.hpp"
#include "records/record.hpp"
#include "server/error.hpp"
#include "server/white_space.hpp"

namespace pelorix::ai {
namespace {

// Accepts a count as a JSON integer or as text, so 12, "12" and " +12 " all give 12. Negative
// numbers, fractions, trailing characters and values beyond 64 bits give nullopt, which lets the
// caller try another path instead of taking a wrong number.
std::optional<std::uint64_t> count_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view text = trim_white_space(v.get_ref<const std::string&>());
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses text that is only partly a number: "12k" parses as 12 but stops before
  // the k.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The pointer refers into `object`, so it is valid only while that JSON value lives unchanged.
// Null covers a missing member as well as one of another type, such as a null content.
const std::string* text_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string text_or_empty(const json& object, const char* key) {
  const std::string* s = text_member(object, key);
  return s ? *s : std::string();
}

// `delta` must be an object, which parse_stream_chunk checks before the call. Each piece is
// appended to the accumulator and also sent to the sink, so the sink gets increments while the
// accumulator holds the full text.
void apply_delta(const json& delta, StreamAccumulator& acc, ChatStreamSink& sink) {
  if (const std::string* piece = text_member(delta, "reasoning_content")) {
    acc.reasoning += *piece;
    sink.reasoning(*piece);
  }
  if (const std::string* piece = text_member(delta, "content")) {
    acc.content += *piece;
    sink.text(*piece);
  }
  auto calls = delta.find("tool_calls");
  if (calls == delta.end() || !calls->is_array()) return;
  for (const auto& c : *calls) {
    std::uint64_t index = 0;
    if (c.is_object()) {
      auto i = c.find("index");
      if (i != c.end() && i->is_number_unsigned()) index = i->get<std::uint64_t>();
    }
    // The index ties fragments of one call together across chunks. Name and arguments grow by
    // appending, while an id replaces the earlier one.
    auto& call = acc.calls[index];
    if (const std::string* id = text_member(c, "id")) call.id = *id;
    if (!c.is_object()) continue;
    auto fn = c.find("function");
    if (fn == c.end() || !fn->is_object()) continue;
    if (const std::string* name = text_member(*fn, "name")) call.name += *name;
    if (const std::string* args = text_member(*fn, "arguments")) {
      call.arguments += *args;
      // The sink gets the total size of the arguments so far, not the size of this piece.
      sink.tool_args(call.name, call.arguments.size());
    }
  }
}

}  // namespace

// Tries the paths in order and returns the first that leads to a readable count, even if that
// count is 0. A path that breaks off or ends in something unreadable is passed over. The result 0
// therefore means either a real zero or nothing found.
std::uint64_t json_path_u64(const json& value, std::initializer_list<std::vector<std::string_view>> paths) {
  for (const auto& path : paths) {
    const json* at = &value;
    for (auto key : path) {
      if (!at->is_object()) {
        at = nullptr;
        break;
      }
      auto it = at->find(key);
      if (it == at->end()) {
        at = nullptr;
        break;
      }
      at = &*it;
    }
    if (!at) continue;
    if (auto n = count_of(*at)) return *n;
  }
  return 0;
}

Usage parse_usage(const json& usage) {
  Usage u;
  u.prompt_tokens = json_path_u64(usage, {{"prompt_tokens"}, {"input_tokens"}});
  u.completion_tokens = json_path_u64(usage, {{"completion_tokens"}, {"output_tokens"}});
  u.cached_tokens = json_path_u64(usage, {{"prompt_tokens_details", "cached_tokens"},
                                          {"input_tokens_details", "cached_tokens"},
                                          {"prompt_cache_hit_tokens"},
                                          {"cached_tokens"},
                                          {"cache_read_input_tokens"}});
  // Looked up only when the usual prompt fields gave 0, so a stated prompt total is never replaced
  // by the sum. With 300 hits and 100 misses the prompt becomes 400, and the cached count is
  // already 300 from the lookup above.
  std::uint64_t hit = u.prompt_tokens == 0 ? json_path_u64(usage, {{"prompt_cache_hit_tokens"}}) : 0;
  if (hit != 0) {
    // A provider that splits the prompt into cache hits and misses only.
    std::uint64_t miss = json_path_u64(usage, {{"prompt_cache_miss_tokens"}});
    // The sum saturates at the largest value instead of wrapping round to a small one.
    u.prompt_tokens = miss > std::numeric_limits<std::uint64_t>::max() - hit ? std::numeric_limits<std::uint64_t>::max()
                                                                              : hit + miss;
  }
  if (u.prompt_tokens != 0 && u.cached_tokens > u.prompt_tokens) u.cached_tokens = u.prompt_tokens;
  return u;
}

void parse_stream_chunk(std::string_view payload, StreamAccumulator& acc, ChatStreamSink& sink) {
  json chunk;
  try {
    chunk = records::parse_json_text(payload);
  } catch (const std::exception&) {
    // A payload that is not JSON is dropped without ending the stream.
    return;
  }
  if (!chunk.is_object()) return;
  if (auto usage = chunk.find("usage"); usage != chunk.end()) {
    Usage u = parse_usage(*usage);
    // A chunk with a null or empty usage parses to zeros and must not wipe out figures from an
    // earlier chunk.
    if (u.prompt_tokens != 0 || u.completion_tokens != 0) acc.usage = u;
  }
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return;
  const json& choice = (*choices)[0];
  if (const std::string* reason = text_member(choice, "finish_reason"); reason && !reason->empty() && *reason != "null")
    acc.finish_reason = *reason;
  if (auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) apply_delta(*delta, acc, sink);
}

// Takes the accumulator by value so that its strings can be moved out instead of copied.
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
  // Checked before anything is stored or parsed. Since received_ grows only after this test, it
  // stays within limit_ and the subtraction cannot wrap.
  if (bytes.size() > limit_ - received_) throw reply_too_large(limit_);
  received_ += bytes.size();
  // Bytes are kept only until the first event data shows up, because finish needs them just for a
  // reply that is not a stream.
  if (!sse_.saw_data()) plain_.append(bytes);
  bool more = sse_.feed(bytes, [this](std::string_view payload) { parse_stream_chunk(payload, acc_, sink_); });
  // Swapping with an empty string releases the buffer's memory, which clear() need not do.
  if (sse_.saw_data()) std::string().swap(plain_);
  return more;
}

// Call once, after the last feed, since it moves the accumulated state out. A body that is valid
// JSON but has no choices makes parse_whole_reply throw; one that is not JSON falls through to the
// accumulator.
ChatResult StreamReply::finish() {
  if (!sse_.saw_data()) {
    json whole;
    bool is_json = true;
    try {
      whole = records::parse_json_text(plain_);
    } catch (const records::ReadError&) {
      is_json = false;
    }
    std::string().swap(plain_);
    if (is_json) return parse_whole_reply(whole);
  }
  return finish_stream(std::move(acc_));
}

ChatResult parse_whole_reply(const json& reply) {
  const json* choices = nullptr;
  if (reply.is_object()) {
    auto it = reply.find("choices");
    if (it != reply.end() && it->is_array() && !it->empty()) choices = &*it;
  }
  // Reached also when choices is empty or not an array, so the first element can be read below. It
  // also proves that reply is an object, as the usage lookup needs.
  if (!choices) throw AppError(ErrorKind::AiProvider, "响应缺少 choices");
  const json& choice = (*choices)[0];
  ChatResult r;
  if (choice.is_object()) {
    if (auto m = choice.find("message"); m != choice.end() && m->is_object()) {
      r.content = text_or_empty(*m, "content");
      r.reasoning = text_or_empty(*m, "reasoning_content");
      if (auto calls = m->find("tool_calls"); calls != m->end() && calls->is_array()) {
        for (const auto& c : *calls) {
          try {
            r.tool_calls.push_back(records::read_value<ToolCall>(c));
          } catch (const records::ReadError&) {
            // a call the model wrote badly is left out, the rest still run
          }
        }
      }
    }
    r.finish_reason = text_or_empty(choice, "finish_reason");
  }
  if (auto usage = reply.find("usage"); usage != reply.end()) r.usage = parse_usage(*usage);
  return r;
}

}  // namespace pelorix::ai
