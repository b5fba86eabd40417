// Workspace layout storage: the revision rule and the guarded write.
#include "session/layout.hpp"

#include <limits>
#include <optional>
#include <string>

#include "records/json_text.hpp"
#include "records/read_error.hpp"
#include "base/error.hpp"
#include "store/ids.hpp"
#include "store/settings.hpp"

namespace pelorix::session {
namespace {

// The stored text as a JSON object, or none when it is not one.
std::optional<json> stored_object(std::string_view stored) {
  // Text that does not parse is treated like a missing document, not as an error. Its revision
  // then counts as 0, so a write based on 0 can replace it.
  try {
    json v = records::parse_json_text(stored);
    if (v.is_object()) return v;
  } catch (const records::ReadError&) {
  }
  return std::nullopt;
}

std::int64_t revision_member(const json& doc) {
  auto it = doc.find("revision");
  if (it == doc.end()) return 0;
  // The unsigned test comes first because is_number_integer is true for unsigned values too, and
  // reading one above the int64 maximum as signed would wrap it. So 9223372036854775808 counts as
  // 0.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

}  // namespace

json to_json(const LayoutPutResult& r) {
  return json{{"saved", r.saved}, {"revision", r.revision}, {"conflict", r.conflict}};
}

std::int64_t layout_revision_of(std::string_view stored) {
  auto doc = stored_object(stored);
  return doc ? revision_member(*doc) : 0;
}

json layout_parse_data(std::string_view text) {
  try {
    return records::parse_json_text(text);
  } catch (const records::ReadError& e) {
    throw AppError(ErrorKind::BadParam, std::string("布局不是合法 JSON: ") + e.what());
  }
}

json layout_read(store::Connection& conn) {
  auto st = conn.prepare("SELECT value, updated_at FROM setting WHERE key = ?");
  st.bind_all(kLayoutKey);
  if (!st.step()) return json{{"revision", 0}, {"updatedAt", 0}, {"data", nullptr}};
  // A row whose text is no JSON object still reports its own update time, with revision 0 and null
  // data, unlike a missing row, which reports 0 for both.
  json out{{"revision", 0}, {"updatedAt", st.int64(1)}, {"data", nullptr}};
  if (auto doc = stored_object(st.text(0))) {
    out["revision"] = revision_member(*doc);
    if (auto it = doc->find("data"); it != doc->end()) out["data"] = *it;
  }
  return out;
}

LayoutPutResult layout_write(store::Connection& conn, const json& data, std::int64_t based_on) {
  auto stored = store::store_get_setting(conn, kLayoutKey);
  std::int64_t current = stored ? layout_revision_of(*stored) : 0;
  // With revision 4 stored, a write based on 4 becomes revision 5, while one based on 3 returns
  // {false, 4, true} and leaves the row alone. When nothing is stored, the first write must be
  // based on 0.
  if (based_on != current) return {false, current, true};
  // A stored revision at the int64 maximum cannot grow; refusing beats
  // wrapping to a negative revision.
  if (current == std::numeric_limits<std::int64_t>::max()) return {false, current, true};
  std::int64_t next = current + 1;
  // layout_read takes revision and data from this document, but the time from the row's updated_at
  // column.
  json doc{{"revision", next}, {"updatedAt", store::store_now_ms()}, {"data", data}};
  store::store_put_setting(conn, kLayoutKey, json_dump(doc));
  return {true, next, false};
}

}  // namespace pelorix::session
