#include "server/blob_transfer.hpp"

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "server/blob_names.hpp"
#include "server/reply_write.hpp"
#include "store/ids.hpp"

namespace pelorix {
namespace {

// Staging transfers move in pieces of this size: a download reads one
// piece from the file and sends it, an upload writes each piece out before
// reading the next, so neither holds more than a piece per request.
constexpr std::size_t kBlobPiece = 256 * 1024;

// One write of what the serializer has ready, within the reply's limits.
awaitable<beast::error_code> write_piece(HttpConnection& conn, ReplyClock& clock,
                                         http::response_serializer<http::buffer_body>& serializer) {
  auto wait = clock.waiting(conn);
  clock.arm(conn.stream);
  auto [ec, n] = co_await http::async_write_some(conn.stream, serializer, kTuple);
  clock.moved(n);
  co_return ec;
}

}  // namespace

HttpResponse blob_http_response(BlobReply reply) {
  if (reply.status == 204) return empty_response(http::status::no_content);
  if (reply.status == 503) return busy_response(std::move(reply.body), 1);
  auto status = static_cast<http::status>(reply.status);
  return reply.json ? http_json_text_response(std::move(reply.body), status)
                    : text_response(status, std::move(reply.body));
}

awaitable<UploadOutcome> receive_blob_upload(HttpConnection& conn, RequestHead head,
                                             const std::filesystem::path& data_dir, const BlobRequest& query,
                                             const HttpLimits& limits) {
  auto& stream = conn.stream;
  std::string id = store::store_new_id();
  auto begun = co_await offload([&] { return blob_upload_begin(data_dir, id, query); });
  if (auto* refused = std::get_if<BlobReply>(&begun)) co_return UploadOutcome{blob_http_response(std::move(*refused))};
  auto& upload = std::get<BlobUpload>(begun);
  co_await answer_expect_continue(conn, limits, head.header());

  http::request_parser<http::buffer_body> parser(std::move(*head.parser));
  parser.body_limit(boost::none);
  // Socket reads bring at most 64 KiB each; the piece is filled from
  // several before it goes to the pool, so a large upload costs a few
  // thousand hand-overs per GiB, not tens of thousands.
  std::vector<char> piece(kBlobPiece);
  std::size_t filled = 0;
  std::error_code failure;
  const auto began = std::chrono::steady_clock::now();
  while (!failure && !parser.is_done()) {
    parser.get().body().data = piece.data() + filled;
    parser.get().body().size = piece.size() - filled;
    beast::error_code ec;
    {
      PeerWait wait(conn);
      stream.expires_at(transfer_deadline(limits, began, upload.bytes() + filled));
      auto [read_ec, n] = co_await http::async_read_some(stream, conn.buffer, parser, kTuple);
      stream.expires_never();
      ec = read_ec;
    }
    if (ec == http::error::need_buffer) ec = {};
    filled = piece.size() - parser.get().body().size;
    if (filled > 0 && (filled == piece.size() || parser.is_done() || ec)) {
      try {
        co_await offload([&] { upload.write(piece.data(), filled); });
      } catch (const std::system_error& e) {
        failure = e.code();
      }
      filled = 0;
    }
    if (ec && !failure) failure = ec;
  }
  if (failure) {
    auto reply = co_await offload([&] { return upload.fail(failure); });
    if (conn.closing) co_return UploadOutcome{};
    co_return UploadOutcome{blob_http_response(std::move(reply))};
  }
  auto reply = co_await offload([&] { return upload.finish(); });
  co_return UploadOutcome{blob_http_response(std::move(reply)), true};
}

awaitable<std::variant<HttpResponse, bool>> send_blob_download(HttpConnection& conn,
                                                               const std::filesystem::path& data_dir,
                                                               const BlobRequest& query, const HttpRequest& req,
                                                               const HttpLimits& limits) {
  auto opened = co_await offload([&] { return blob_download_open(data_dir, query.id); });
  if (auto* refused = std::get_if<BlobReply>(&opened)) co_return blob_http_response(std::move(*refused));
  auto& source = std::get<BlobSource>(opened);
  auto& stream = conn.stream;

  const bool chunked = req.version() >= 11;
  http::response<http::buffer_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/octet-stream");
  res.set(http::field::content_disposition, blob_content_disposition(source.name()));
  res.keep_alive(chunked && req.keep_alive());
  res.chunked(chunked);
  res.body().data = nullptr;
  res.body().more = true;
  http::response_serializer<http::buffer_body> serializer{res};
  serializer.split(true);  // the header first, alone: no body piece is there yet
  // Each piece goes out in writes bounded like any reply's (see
  // reply_write.hpp): a client that stops taking them ends the download.
  ReplyClock clock(limits);
  beast::error_code hec;
  while (!hec && !serializer.is_header_done()) hec = co_await write_piece(conn, clock, serializer);
  stream.expires_never();
  // A HEAD request gets the header alone, then the connection ends (a
  // chunked header promises a body that is not coming).
  if (hec || req.method() == http::verb::head) co_return false;

  std::vector<char> piece(kBlobPiece);
  for (;;) {
    std::size_t got = 0;
    try {
      got = co_await offload([&] { return source.read(piece.data(), piece.size()); });
    } catch (const std::system_error&) {
      co_return false;
    }
    res.body().data = got > 0 ? piece.data() : nullptr;
    res.body().size = got;
    res.body().more = got > 0;
    beast::error_code wec;
    while (!wec && !serializer.is_done()) {
      wec = co_await write_piece(conn, clock, serializer);
      if (wec == http::error::need_buffer) {
        wec = {};
        break;
      }
    }
    stream.expires_never();
    if (wec) co_return false;
    if (got == 0) co_return res.keep_alive();
  }
}

}  // namespace pelorix
