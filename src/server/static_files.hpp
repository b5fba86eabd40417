// The front end's built files: every path no other route takes is served
// from the web root, with index.html for the front end's own routes and a
// marker script telling the page it runs over HTTP and WebSockets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.hpp"
#include "base/runtime.hpp"

namespace pelorix {

inline constexpr std::string_view kTransportScript = R"(<script>window.__PELORIX_TRANSPORT__="web";</script>)";

// "/app/dist", "dist", "../dist": the first holding a regular index.html,
// else "/app/dist".
std::filesystem::path find_web_root();

// The request path made relative and percent-decoded once, or none when it
// could leave the web root (a ".." segment, a backslash, a leading slash
// after decoding, a NUL).
std::optional<std::string> sanitize_request_path(std::string_view raw_path);

std::string_view mime_for_extension(const std::filesystem::path& file);

std::string inject_transport_script(std::string html);

// Serves `relative` under `web_root`. A file that cannot be read is a 404
// naming only `relative`: where the web root lies on the host is the
// operator's business (the log line has the full path), not every visitor's.
awaitable<HttpResponse> serve_static_file(const std::filesystem::path& web_root, std::filesystem::path relative,
                                          bool as_html);

// The fallback route: `target` is the request target (query included).
awaitable<HttpResponse> static_fallback_handler(const std::optional<std::filesystem::path>& web_root,
                                                std::string_view target);

}  // namespace pelorix
