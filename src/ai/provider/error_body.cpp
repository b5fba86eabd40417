/*
 * Cleans a provider's error text in three passes, each working on the result of the one before:
 * the known key, then bearer tokens, then the cut to length.
 */
#include "ai/provider/error_body.hpp"

#include "ai/provider/truncate.hpp"
#include "base/ascii.hpp"

namespace pelorix::ai {
namespace {

// The characters of an RFC 6750 bearer token (token68).
bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

std::string without_key(std::string_view body, std::string_view key) {
  // An empty key would match at every position without moving `at`, and the loop would not end.
  if (key.empty()) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (std::size_t at = 0;;) {
    std::size_t hit = body.find(key, at);
    out.append(body.substr(at, hit - at));
    if (hit == std::string_view::npos) return out;
    out.append(kHiddenSecret);
    at = hit + key.size();
  }
}

std::string without_bearer_tokens(const std::string& text) {
  constexpr std::string_view kScheme = "bearer";
  const std::string lower = ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = lower.find(kScheme, at)) != std::string::npos;) {
    std::size_t token = hit + kScheme.size();
    while (token < text.size() && (text[token] == ' ' || text[token] == '\t')) ++token;
    std::size_t end = token;
    while (end < text.size() && token_char(text[end])) ++end;
    out.append(text, at, token - at);
    // Needs both a blank and a token: "Bearer abc" becomes "Bearer ***", while "bearer-abc" stays.
    if (end > token && token > hit + kScheme.size()) out.append(kHiddenSecret);
    else out.append(text, token, end - token);
    at = end;
  }
  out.append(text, at);
  return out;
}

}  // namespace

std::string provider_error_body(std::string_view body, std::string_view api_key, std::size_t limit) {
  // Cutting comes last, because a key cut in half would no longer match and its first part would
  // stay in the text.
  return truncate_with_ellipsis(without_bearer_tokens(without_key(body, api_key)), limit);
}

}  // namespace pelorix::ai
