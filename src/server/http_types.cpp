/*
 * Builds whole replies in memory and renders their heads as text. The builders start from
 * HTTP/1.1, and the server's fit_reply() later puts on the version and keep-alive that the request
 * calls for.
 */
#include "server/http_types.hpp"

namespace pelorix {

HttpResponse text_response(http::status status, std::string body) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, kTextPlain);
  // The body goes in before prepare_payload(), which derives Content-Length from it; a body
  // changed afterwards needs its length set again.
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

HttpResponse busy_response(std::string text, unsigned retry_after_seconds) {
  auto res = text_response(http::status::service_unavailable, std::move(text));
  res.set(http::field::retry_after, std::to_string(retry_after_seconds));
  return res;
}

HttpResponse empty_response(http::status status) {
  HttpResponse res{status, 11};
  res.prepare_payload();
  return res;
}

HttpResponse http_json_response(const json& value, http::status status) {
  return http_json_text_response(json_dump(value), status);
}

HttpResponse http_json_text_response(std::string body, http::status status) {
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

std::string response_head(const HttpResponse& res) {
  std::string head;
  head.reserve(128);
  const unsigned version = res.version();
  head += "HTTP/";
  // Beast keeps the version as ten times the major number plus the minor: 11 gives '1' (11 / 10 %
  // 10) and '1' (11 % 10), 10 gives "1.0".
  head += static_cast<char>('0' + version / 10 % 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  head += std::to_string(res.result_int());
  head += ' ';
  head += res.reason();
  head += "\r\n";
  for (const auto& field : res) {
    head += field.name_string();
    head += ": ";
    head += field.value();
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace pelorix
