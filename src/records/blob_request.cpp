/*
 * Parses a form-encoded query in one pass, decoding each pair and storing the names it knows in a
 * BlobRequest; the first bad pair returns an error text instead.
 */
#include "records/blob_request.hpp"

#include "records/read_error.hpp"
#include "base/json.hpp"
#include "base/hex.hpp"

namespace pelorix::records {
namespace {

// "+" is a space, "%XY" a byte; a malformed escape stays as written and
// bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, a slash.
      out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  // Runs last, since one character may span several escapes.
  return utf8_lossy(out);
}

}  // namespace

BlobQueryResult read_blob_request(std::string_view query) {
  const std::string prefix = "Failed to deserialize query string: ";
  BlobRequest req;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // npos + 1 would wrap to 0 and repeat the last pair forever, hence the explicit empty rest.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Decoding follows the split, so an escaped "&" or "=" stays part of its key or value.
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    std::optional<std::string>* text = key == "name" ? &req.name : key == "id" ? &req.id : nullptr;
    if (text) {
      // An empty first value counts as well: "name=&name=a" is refused.
      if (*text) return prefix + duplicate_field(key);
      *text = std::move(value);
    } else if (key == "persist") {
      if (req.persist) return prefix + duplicate_field(key);
      if (value == "true") req.persist = true;
      else if (value == "false") req.persist = false;
      else return prefix + "persist: provided string was not `true` or `false`";
    }
  }
  return req;
}

}  // namespace pelorix::records
