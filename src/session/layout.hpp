// The workspace layout: one opaque JSON document the browser stores under
// the setting `layout.workspace`, numbered by a revision counter so a write
// based on an older version is refused instead of silently overwriting a
// newer one. Blocking forms: run them inside `pool.run` / `run_transaction`.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "store/connection.hpp"

namespace pelorix::session {

inline constexpr std::string_view kLayoutKey = "layout.workspace";

struct LayoutPutResult {
  bool saved = false;
  std::int64_t revision = 0;  // saved: the new revision; refused: the current one
  bool conflict = false;
};

// {saved, revision, conflict}
json to_json(const LayoutPutResult& r);

// The revision a stored text carries: its member `revision` when that is an
// integer fitting int64 (negative kept), else 0 — also for text that is not
// a JSON object.
std::int64_t layout_revision_of(std::string_view stored);

// The layout the browser sent as JSON text, parsed (nesting depth bounded).
// BadParam "布局不是合法 JSON: {}" with the parser's message.
json layout_parse_data(std::string_view text);

// {revision, updatedAt, data}: the stored document read by the rules above;
// {0, 0, null} when nothing is stored. Db on failure.
json layout_read(store::Connection& conn);

// Stores `data` as the next revision when `based_on` equals the current
// one; otherwise changes nothing and reports the conflict. The caller runs
// it inside one (immediate) transaction so the check and the write see the
// same revision.
LayoutPutResult layout_write(store::Connection& conn, const json& data, std::int64_t based_on);

}  // namespace pelorix::session
