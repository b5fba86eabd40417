// A provider's error reply as it may enter an error text. A provider (or a
// proxy in front of it) can echo the request, and with it the
// Authorization header: the text is logged and returned to the browser, so
// credentials are taken out before the text is cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorix::ai {

inline constexpr std::string_view kHiddenSecret = "***";

// `body` with every occurrence of `api_key` (when not empty) and the token
// after each "Bearer" (any letter case, then spaces or tabs) replaced by
// kHiddenSecret, then cut by truncate_with_ellipsis to `limit` bytes.
std::string provider_error_body(std::string_view body, std::string_view api_key, std::size_t limit);

}  // namespace pelorix::ai
