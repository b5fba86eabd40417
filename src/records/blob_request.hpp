// The query string of the staging routes (/files/blob, /files/blob/reserve):
// form-encoded pairs, not JSON. Unknown names are ignored, a repeated name
// is refused, `persist` takes only "true" or "false".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pelorix {

struct BlobRequest {
  std::optional<std::string> name;
  std::optional<std::string> id;
  std::optional<bool> persist;
};

// On failure: the plain-text body of the 400 reply.
using BlobQueryResult = std::variant<BlobRequest, std::string>;

}  // namespace pelorix

namespace pelorix::records {

// On failure: the plain-text body of the 400 reply,
// "Failed to deserialize query string: " and the reader's message.
BlobQueryResult read_blob_request(std::string_view query);

}  // namespace pelorix::records
