// The query string of the staging routes (/files/blob, /files/blob/reserve):
// form-encoded pairs, not JSON. Unknown names are ignored, a repeated name
// is refused, `persist` takes only "true" or "false".
#pragma once

#include <string_view>

#include "server/blob_request.hpp"

namespace pelorix::records {

// On failure: the plain-text body of the 400 reply,
// "Failed to deserialize query string: " and the reader's message.
BlobQueryResult read_blob_request(std::string_view query);

}  // namespace pelorix::records
