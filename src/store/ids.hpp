// Row ids and timestamps. Ids are ULIDs: 48 bits of wall-clock milliseconds
// then 80 random bits, as 26 upper-case Crockford Base32 characters, so ids
// made in different milliseconds sort by creation time as plain text.
#pragma once

#include <cstdint>
#include <string>

namespace pelorix::store {

// Milliseconds since the Unix epoch from the wall clock, truncated; 0 when
// the clock reads before the epoch. Never fails.
std::int64_t store_now_ms();

// A new ULID for `now_ms` (the current time when omitted). The random part
// comes from the OS's secure source; ids of one millisecond are in random
// order (no monotonic counter). Never fails.
std::string store_new_id();
std::string store_new_id_at(std::int64_t now_ms);

}  // namespace pelorix::store
