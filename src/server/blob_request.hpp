// The query of the staging routes (/files/blob, /files/blob/reserve) once
// read. Declared in the server core, which answers with it; the reader
// that makes it from the query text lives in the records library
// (records/blob_request.hpp) and reaches the routes through
// ServerState::read_blob_query.
#pragma once

#include <functional>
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
using BlobQueryReader = std::function<BlobQueryResult(std::string_view query)>;

}  // namespace pelorix
