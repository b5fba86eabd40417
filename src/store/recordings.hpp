// The terminal_recording table: one row per recording started on a tab,
// written when it starts and completed with its byte count and end time
// when it ends (stopped, replaced by another, or closed with its tab).
#pragma once

#include <cstdint>
#include <string>

#include "store/connection.hpp"

namespace pelorix::store {

struct RecordingStart {
  std::string id;
  std::string session_id;
  std::string tab_id;
  std::string path;  // as the caller gave it
  std::int64_t started_at = 0;
};

// Inserts the row with bytes 0 and no end time.
void store_insert_recording(Connection& conn, const RecordingStart& r);

// Stores the final byte count and the end time; a missing row is no error.
void store_end_recording(Connection& conn, const std::string& id, std::uint64_t bytes, std::int64_t ended_at);

}  // namespace pelorix::store
