// Recording rows; see recordings.hpp.
#include "store/recordings.hpp"

namespace pelorix::store {

// A recording's row is written in two steps joined by its id: inserted at the start, then
// completed by an update at the end.
void store_insert_recording(Connection& conn, const RecordingStart& r) {
  conn.execute("INSERT INTO terminal_recording(id, session_id, tab_id, path, bytes, started_at) VALUES(?,?,?,?,0,?)",
               r.id, r.session_id, r.tab_id, r.path, r.started_at);
}

void store_end_recording(Connection& conn, const std::string& id, std::uint64_t bytes, std::int64_t ended_at) {
  // SQLite integers are signed 64-bit, hence the cast; counts up to 2^63-1 keep their value.
  conn.execute("UPDATE terminal_recording SET bytes = ?, ended_at = ? WHERE id = ?", static_cast<std::int64_t>(bytes),
               ended_at, id);
}

}  // namespace pelorix::store
