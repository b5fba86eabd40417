// The private-key header check and the guarded key-file read of exports.
#include "sync/key_text.hpp"

#include "base/error.hpp"
#include "base/white_space.hpp"
#include "store/key_files.hpp"

namespace pelorix::sync {
namespace {

bool framed(std::string_view line, std::string_view head, std::string_view tail) {
  return line.size() >= head.size() + tail.size() && line.starts_with(head) && line.ends_with(tail);
}

}  // namespace

bool looks_like_private_key(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = trim_start_white_space(text);
  std::string_view line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return framed(line, "-----BEGIN ", "PRIVATE KEY-----") || framed(line, "---- BEGIN SSH2 ", "PRIVATE KEY ----") ||
         line.starts_with("PuTTY-User-Key-File-2:") || line.starts_with("PuTTY-User-Key-File-3:");
}

std::string read_private_key_file(const std::string& path, const std::filesystem::path& data_dir) {
  std::string text = store::store_read_key_file(path, data_dir, store::KeyFileLinks::Refuse);
  if (!looks_like_private_key(text)) throw AppError(ErrorKind::BadParam, "文件内容不像私钥");
  return text;
}

}  // namespace pelorix::sync
