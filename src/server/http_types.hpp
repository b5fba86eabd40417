// The request and response types of the HTTP routes, and small builders.
#pragma once

#include <string>

#include <boost/beast/http.hpp>

#include "base/json.hpp"

namespace pelorix {

namespace beast = boost::beast;
namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";

HttpResponse text_response(http::status status, std::string body);
// 503 with `text` and a Retry-After of `retry_after_seconds`: the server is
// short of room (memory budgets, descriptors) for a moment, not broken.
HttpResponse busy_response(std::string text, unsigned retry_after_seconds);
HttpResponse empty_response(http::status status);
// 200 with the value written compactly as application/json.
HttpResponse http_json_response(const json& value, http::status status = http::status::ok);
// The same for a body that is JSON text already.
HttpResponse http_json_text_response(std::string body, http::status status = http::status::ok);

// The status line and header fields of `res` as they go on the wire, up to
// and including the blank line; the body follows them as it is. Written in
// one piece with the body, a reply costs one gather write instead of the
// layers of Beast's serializer.
std::string response_head(const HttpResponse& res);

}  // namespace pelorix
