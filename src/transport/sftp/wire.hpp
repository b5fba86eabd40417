// The SFTP version 3 wire form: packet types, status codes, open flags,
// file attributes, and the big-endian builders and parsers for packets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::sftp {

inline constexpr std::uint32_t kProtocolVersion = 3;

enum class PacketType : std::uint8_t {
  Init = 1, Version = 2, Open = 3, Close = 4, Read = 5, Write = 6, Lstat = 7, Fstat = 8,
  Setstat = 9, Fsetstat = 10, Opendir = 11, Readdir = 12, Remove = 13, Mkdir = 14, Rmdir = 15,
  Realpath = 16, Stat = 17, Rename = 18, Readlink = 19, Symlink = 20,
  Status = 101, Handle = 102, Data = 103, Name = 104, Attrs = 105,
  Extended = 200, ExtendedReply = 201,
};

enum class StatusCode : std::uint32_t {
  Ok = 0, Eof = 1, NoSuchFile = 2, PermissionDenied = 3, Failure = 4, BadMessage = 5,
  NoConnection = 6, ConnectionLost = 7, OpUnsupported = 8,
};

namespace open_flag {
inline constexpr std::uint32_t kRead = 0x01;
inline constexpr std::uint32_t kWrite = 0x02;
inline constexpr std::uint32_t kAppend = 0x04;
inline constexpr std::uint32_t kCreat = 0x08;
inline constexpr std::uint32_t kTrunc = 0x10;
inline constexpr std::uint32_t kExcl = 0x20;
}  // namespace open_flag

// The attributes of version 3; absent fields were not sent.
struct FileAttrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime, mtime;  // both or neither on the wire
};

// One entry of a NAME reply.
struct NameEntry {
  std::string filename;
  std::string longname;
  FileAttrs attrs;
};

// Appends big-endian fields to a packet body.
class PacketBuilder {
 public:
  // Starts a packet of `type`. Every type but Init and Version carries a request id,
  // which `finish` fills in together with the length prefix.
  explicit PacketBuilder(PacketType type);
  PacketBuilder& u8(std::uint8_t v);
  PacketBuilder& u32(std::uint32_t v);
  PacketBuilder& u64(std::uint64_t v);
  PacketBuilder& str(std::string_view s);
  PacketBuilder& attrs(const FileAttrs& a);
  // The complete packet, length prefix (and request id) included.
  std::string finish(std::uint32_t id = 0) &&;
  // The length `finish` will give.
  std::size_t size() const noexcept { return buf_.size(); }

 private:
  std::string buf_;
  bool has_id_;
};

// Reads big-endian fields from a packet body; every read past the end
// throws SftpError with the code BadMessage, so a short or forged packet
// can never be read out of bounds.
class PacketParser {
 public:
  explicit PacketParser(std::string_view body) : rest_(body) {}
  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  std::string_view str();
  FileAttrs attrs();
  bool empty() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view take(std::size_t n);
  std::string_view rest_;
};

}  // namespace pelorix::sftp
