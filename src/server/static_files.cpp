#include "server/static_files.hpp"

#include <fstream>
#include <sstream>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"

namespace pelorix {
namespace fs = std::filesystem;
namespace {

// Two characters that read as a byte: two hex digits, or '+' and one digit.
int percent_byte(char a, char b) {
  if (a == '+') return hex_digit_value(b);
  int hi = hex_digit_value(a), lo = hex_digit_value(b);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

fs::path find_web_root() {
  for (const char* candidate : {"/app/dist", "dist", "../dist"}) {
    if (regular_file_at(fs::path(candidate) / "index.html")) return candidate;
  }
  return "/app/dist";
}

std::optional<std::string> sanitize_request_path(std::string_view raw) {
  while (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  std::string decoded;
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int b = percent_byte(raw[i + 1], raw[i + 2]);
      if (b >= 0) {
        decoded.push_back(static_cast<char>(b));
        i += 2;
        continue;
      }
    }
    decoded.push_back(raw[i]);
  }
  std::string text = utf8_lossy(decoded);
  if (!text.empty() && text.front() == '/') return std::nullopt;
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "..") return std::nullopt;
    if (seg.find('\\') != std::string_view::npos) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return text;
}

std::string_view mime_for_extension(const fs::path& file) {
  std::string name = file.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string ext = ascii_lower(std::string_view(name).substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

std::string inject_transport_script(std::string html) {
  auto at = html.find("</head>");
  html.insert(at == std::string::npos ? 0 : at, kTransportScript);
  return html;
}

awaitable<HttpResponse> serve_static_file(const fs::path& web_root, fs::path relative, bool as_html) {
  fs::path file = web_root / relative;
  struct ReadResult {
    std::string bytes;
    std::string error;
    bool ok = false;
  };
  auto job = [file] {
    ReadResult r;
    std::error_code ec;
    // Anything but a regular file is not served, checked before the open:
    // opening a FIFO would wait for a writer on a pool thread.
    bool regular = fs::is_regular_file(file, ec);
    std::ifstream in;
    if (regular) in.open(file, std::ios::binary);
    if (!regular || !in) {
      r.error = std::error_code(errno ? errno : ENOENT, std::generic_category()).message();
      return r;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
      r.error = "read failed";
      return r;
    }
    r.bytes = std::move(ss).str();
    r.ok = true;
    return r;
  };
  auto read = co_await offload(std::move(job));
  if (!read.ok) {
    log_warn("server", "静态文件读失败", {{"path", file.string()}, {"error", read.error}});
    co_return text_response(http::status::not_found, "未找到 " + relative.string() + "（web root 配置对不对？）");
  }
  auto type = mime_for_extension(file);
  HttpResponse res{http::status::ok, 11};
  if (as_html || type.starts_with("text/html")) {
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-cache");
    res.body() = inject_transport_script(utf8_lossy(read.bytes));
  } else {
    res.set(http::field::content_type, type);
    std::string name = file.filename().string();
    if (name.size() > 24 && name.find('-') != std::string::npos && utf8_lossy(name) == name) {
      res.set(http::field::cache_control, "public, max-age=31536000, immutable");
    }
    res.body() = std::move(read.bytes);
  }
  res.prepare_payload();
  co_return res;
}

awaitable<HttpResponse> static_fallback_handler(const std::optional<fs::path>& web_root, std::string_view target) {
  if (!web_root) {
    co_return text_response(http::status::not_found, "onlyServer 模式没有浏览器界面（只有 /sync/rpc 与 /healthz）");
  }
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  auto rel = sanitize_request_path(path);
  if (!rel) co_return text_response(http::status::bad_request, "路径非法");
  fs::path relative(*rel);
  bool is_index = rel->empty() || relative.lexically_normal() == fs::path("index.html") ||
                  relative.lexically_normal() == fs::path("index.html/");
  if (!is_index && regular_file_at(*web_root / relative)) {
    co_return co_await serve_static_file(*web_root, relative, false);
  }
  const fs::path index("index.html");
  co_return co_await serve_static_file(*web_root, index, true);
}

}  // namespace pelorix
