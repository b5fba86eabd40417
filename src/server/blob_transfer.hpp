// The staging store's two streamed routes: an upload goes from the socket
// into a new item piece by piece, a download from the item's file to the
// socket, so neither holds a file in memory (server/blob_store.hpp does
// the file work).
#pragma once

#include <filesystem>
#include <optional>
#include <variant>

#include "base/runtime.hpp"
#include "records/blob_request.hpp"
#include "server/blob_store.hpp"
#include "server/http_connection.hpp"
#include "server/http_limits.hpp"
#include "server/http_types.hpp"
#include "server/request_head.hpp"

namespace pelorix {

HttpResponse blob_http_response(BlobReply reply);

struct UploadOutcome {
  // None when the connection was cut while the body arrived: it ends
  // without a reply.
  std::optional<HttpResponse> response;
  bool body_read = false;  // false: the rest of the body is still on the wire
};

// POST /files/blob: the body goes straight into a new staging item, with
// no size limit but the body's time limits. A failure of the body (a
// dropped, slow or cut connection included) or of a write removes the
// half-made item.
awaitable<UploadOutcome> receive_blob_upload(HttpConnection& conn, RequestHead head,
                                             const std::filesystem::path& data_dir, const BlobRequest& query,
                                             const HttpLimits& limits);

// GET (or HEAD) /files/blob: the item's file as an attachment, chunked
// (HTTP/1.0: ended by closing), read piece by piece and written within the
// reply limits. The refusal to send when there is no such item or it
// cannot be opened, or else, once streamed, whether the connection can
// carry another request. A read error or a client that stops reading cuts
// the body short, so the client sees a broken transfer rather than a short
// file.
awaitable<std::variant<HttpResponse, bool>> send_blob_download(HttpConnection& conn,
                                                               const std::filesystem::path& data_dir,
                                                               const BlobRequest& query, const HttpRequest& req,
                                                               const HttpLimits& limits);

}  // namespace pelorix
