/*
 * Turns a private key and its passphrase into the text that gets encrypted, and reads such text
 * back. Building trims the input, fills a PrivateKeyPayload and writes it as JSON by hand, which
 * fixes the member order. Parsing streams the text through PayloadReader, whose callbacks return
 * false to abandon the record; the caller then falls back to treating the whole text as the key.
 */
#include "vault/private_key_payload.hpp"

#include <array>

#include "base/json.hpp"
#include "base/wiping_heap.hpp"
#include "base/white_space.hpp"

namespace pelorix::vault {
namespace {

// Reads the top-level object of a private-key record. Duplicate keys must be
// seen, which a DOM parse would silently merge, hence SAX.
class PayloadReader : public json::json_sax_t {
 public:
  PrivateKeyPayload payload;

  bool null() override { return value_slot(nullptr); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& s) override { return value_slot(&s); }

  bool start_object(std::size_t) override {
    if (depth_ == 1 && field_ >= 0) return false;  // a known field must be a string or null
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  // Refuses an array as the record itself or as the value of a known member. Under an unknown
  // member it only raises the depth, so its elements are skipped.
  bool start_array(std::size_t) override {
    if (depth_ == 0 || (depth_ == 1 && field_ >= 0)) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Names inside nested values do not count: in {"key":"a","x":{"key":"b"}} the second "key"
    // arrives at depth 2, so it is no duplicate and the payload keeps "a".
    if (depth_ != 1) return true;
    // Cleared for each top-level name, so the value of an unknown member is not stored in a known
    // slot.
    field_ = -1;
    for (int i = 0; i < 3; ++i) {
      if (k == kNames[i]) {
        if (seen_[i]) return false;
        seen_[i] = true;
        field_ = i;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) override { return false; }

 private:
  static constexpr std::array<std::string_view, 3> kNames{"key", "ref", "passphrase"};

  std::optional<std::string>& slot(int i) {
    return i == 0 ? payload.key : i == 1 ? payload.ref : payload.passphrase;
  }
  // Numbers, booleans and binary values pass only where they are ignored. {"key":5} returns false
  // here, which makes the whole text the plain form.
  bool scalar() {
    if (depth_ == 0) return false;
    return !(depth_ == 1 && field_ >= 0);
  }
  bool value_slot(string_t* s) {
    if (depth_ == 0) return false;
    if (depth_ == 1 && field_ >= 0) {
      // A null leaves the slot absent, yet seen_ stays set, so a later repeat of the same name is
      // still refused.
      if (s) slot(field_) = std::move(*s);
      field_ = -1;
    }
    return true;
  }

  int depth_ = 0;
  // Index into kNames of the known top-level member whose value is awaited, or -1 for none.
  int field_ = -1;
  std::array<bool, 3> seen_{};
};

void append_member(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  if (!value) return;
  // The text starts as "{", so a length above 1 means a member is already written and a comma is
  // due. With key absent, the result is {"ref":"/k","passphrase":"p"}, without a leading comma.
  if (out.size() > 1) out += ',';
  out += '"';
  out += name;
  out += "\":";
  out += json_dump(json(*value));
}

}  // namespace

std::optional<std::string> private_key_normalize_passphrase(std::optional<std::string_view> passphrase) {
  if (!passphrase) return std::nullopt;
  auto trimmed = trim_white_space(*passphrase);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

PrivateKeyPayload private_key_secret_from_string(std::string key, std::optional<std::string_view> passphrase) {
  return {std::move(key), std::nullopt, private_key_normalize_passphrase(passphrase)};
}

PrivateKeyPayload private_key_secret_from_path(std::string path, std::optional<std::string_view> passphrase) {
  return {std::nullopt, std::move(path), private_key_normalize_passphrase(passphrase)};
}

PrivateKeyPayload private_key_secret_with_passphrase(PrivateKeyPayload payload,
                                                     std::optional<std::string_view> passphrase) {
  payload.passphrase = private_key_normalize_passphrase(passphrase);
  return payload;
}

std::string vault_encode_secret(const PrivateKeyPayload& payload) {
  std::string out = "{";
  append_member(out, "key", payload.key);
  append_member(out, "ref", payload.ref);
  append_member(out, "passphrase", payload.passphrase);
  out += '}';
  return out;
}

PrivateKeyPayload vault_parse_secret(std::string_view text) {
  // The parser's buffers, the plain form given up and the passphrase
  // replaced hold the secret too.
  WipeFreedBlocks wipe_what_is_freed;
  // Keeps the text exactly as given, surrounding white space included, because trimming applies
  // only to the view that is parsed.
  PrivateKeyPayload plain{std::string(text), std::nullopt, std::nullopt};
  auto rest = trim_start_white_space(text);
  if (rest.empty() || rest.front() != '{') return plain;
  PayloadReader reader;
  bool ok = false;
  try {
    // The final true asks for strict parsing: anything but white space after the closing brace
    // fails the record.
    ok = json::sax_parse(rest.begin(), rest.end(), &reader, json::input_format_t::json, true);
  } catch (const json::exception&) {
    ok = false;
  }
  // A record needs something that locates the key, so {"passphrase":"p"} or {"key":null} is taken
  // as plain text too.
  if (!ok || (!reader.payload.key && !reader.payload.ref)) return plain;
  PrivateKeyPayload out = std::move(reader.payload);
  // Stored records may hold a blank passphrase; normalising again keeps the rule that a present
  // one is not empty.
  out.passphrase = private_key_normalize_passphrase(out.passphrase);
  return out;
}

std::string vault_build_secret_text(std::string_view kind, std::string_view secret, std::optional<std::string_view> source,
                              std::optional<std::string_view> passphrase) {
  if (kind != kPrivateKeyKind) return std::string(secret);
  // The record, the text it is written into as it grows and the JSON
  // string each member passes through all hold the key.
  WipeFreedBlocks wipe_what_is_freed;
  std::string trimmed(trim_white_space(secret));
  auto payload = source && *source == "file" ? private_key_secret_from_path(std::move(trimmed), passphrase)
                                             : private_key_secret_from_string(std::move(trimmed), passphrase);
  return vault_encode_secret(payload);
}

}  // namespace pelorix::vault
