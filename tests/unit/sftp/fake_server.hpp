// Test double: a ByteStream whose far end is a scripted SFTP server. Each
// request packet goes to `respond`, which returns the raw bytes to send
// back (empty: stay silent). Lets tests show behaviour a real server does
// not provoke: silence, short reads, forged lengths.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "transport/sftp/byte_stream.hpp"
#include "transport/sftp/wire.hpp"

namespace pelorix::sftp::test {

// type, request id (0 for INIT), the rest of the packet.
using Responder = std::function<std::string(PacketType, std::uint32_t, PacketParser&)>;

std::shared_ptr<ByteStream> make_fake_server(asio::any_io_executor ex, Responder respond);

// VERSION 3 with no extensions: the usual answer to INIT.
std::string version_reply();
// STATUS `code` for request `id`.
std::string status_reply(std::uint32_t id, StatusCode code);

// A server holding one file, `content`, under every name: READ replies carry
// at most `max_data` bytes (short reads), FSTAT fails, everything else is OK.
Responder one_file_server(const std::string& content, std::uint32_t max_data);

}  // namespace pelorix::sftp::test
