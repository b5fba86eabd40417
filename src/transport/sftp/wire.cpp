// Big-endian packet building and bounds-checked parsing for SFTP v3.
#include "transport/sftp/wire.hpp"

#include <cstring>

#include "base/peer_text.hpp"
#include "transport/sftp/sftp_error.hpp"

namespace pelorix::sftp {
namespace {

// Each bit says that its field is present. The builder and the parser must handle the fields in
// the same order, since nothing else on the wire marks where one starts.
constexpr std::uint32_t kAttrSize = 0x00000001;
constexpr std::uint32_t kAttrUidGid = 0x00000002;
constexpr std::uint32_t kAttrPermissions = 0x00000004;
constexpr std::uint32_t kAttrAcModTime = 0x00000008;
constexpr std::uint32_t kAttrExtended = 0x80000000;

// The switch has no default because a code cast from the wire can lie outside the enumerators;
// such a value falls through to the last return.
std::string_view status_text(StatusCode code) {
  switch (code) {
    case StatusCode::Ok: return "成功";
    case StatusCode::Eof: return "已到文件末尾";
    case StatusCode::NoSuchFile: return "文件不存在";
    case StatusCode::PermissionDenied: return "权限不足";
    case StatusCode::Failure: return "操作失败";
    case StatusCode::BadMessage: return "报文错误";
    case StatusCode::NoConnection: return "无连接";
    case StatusCode::ConnectionLost: return "连接丢失";
    case StatusCode::OpUnsupported: return "服务器不支持该操作";
  }
  return "未知错误";
}

}  // namespace

// The code travels with the text, so a caller can tell a missing file from a refusal whatever
// wording the server chose.
SftpError status_error(StatusCode code, std::string_view server_message) {
  // The server's own words are shown as text: it may send any bytes.
  std::string text = server_message.empty() ? std::string(status_text(code)) : peer_text(server_message);
  return SftpError(FailureKind::Status, std::move(text), code);
}

// Reserves the places `finish` patches later: bytes 0 to 3 for the length, byte 4 for the type
// and, when there is an id, bytes 5 to 8.
PacketBuilder::PacketBuilder(PacketType type)
    : has_id_(type != PacketType::Init && type != PacketType::Version) {
  buf_.reserve(64);
  buf_.append(4, '\0');
  u8(static_cast<std::uint8_t>(type));
  if (has_id_) buf_.append(4, '\0');
}

PacketBuilder& PacketBuilder::u8(std::uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  return *this;
}

PacketBuilder& PacketBuilder::u32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<char>((v >> shift) & 0xFF));
  return *this;
}

PacketBuilder& PacketBuilder::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

PacketBuilder& PacketBuilder::str(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  buf_.append(s);
  return *this;
}

// A pair with only one half set is left out whole, because one flag covers both values. Size and
// permissions alone give flags 0x5, followed by 8 and then 4 bytes.
PacketBuilder& PacketBuilder::attrs(const FileAttrs& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= kAttrSize;
  if (a.uid && a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime && a.mtime) flags |= kAttrAcModTime;
  u32(flags);
  if (flags & kAttrSize) u64(*a.size);
  if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
  if (flags & kAttrPermissions) u32(*a.permissions);
  if (flags & kAttrAcModTime) u32(*a.atime).u32(*a.mtime);
  return *this;
}

namespace {
void put_u32(std::string& buf, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) buf[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}
}  // namespace

// The length does not count its own four bytes: an Init packet with one u32 is 9 bytes long and
// states 5. The buffer is moved out, so the builder is spent afterwards.
std::string PacketBuilder::finish(std::uint32_t id) && {
  put_u32(buf_, 0, static_cast<std::uint32_t>(buf_.size() - 4));
  if (has_id_) put_u32(buf_, 5, id);
  return std::move(buf_);
}

// The returned view points into the caller's packet, which must outlive it. The check comes before
// anything is consumed.
std::string_view PacketParser::take(std::size_t n) {
  if (n > rest_.size()) throw SftpError(FailureKind::Protocol, "SFTP 报文不完整", StatusCode::BadMessage);
  auto out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return out;
}

std::uint8_t PacketParser::u8() { return static_cast<std::uint8_t>(take(1)[0]); }

std::uint32_t PacketParser::u32() {
  auto b = take(4);
  std::uint32_t v = 0;
  // Without the cast, a signed char of 0x80 or more would sign-extend and set all the higher bits.
  for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
  return v;
}

std::uint64_t PacketParser::u64() {
  // Read in its own statement because C++ does not fix which operand of | is evaluated first.
  std::uint64_t hi = u32();
  return (hi << 32) | u32();
}

std::string_view PacketParser::str() { return take(u32()); }

FileAttrs PacketParser::attrs() {
  FileAttrs a;
  std::uint32_t flags = u32();
  if (flags & kAttrSize) a.size = u64();
  if (flags & kAttrUidGid) {
    a.uid = u32();
    a.gid = u32();
  }
  if (flags & kAttrPermissions) a.permissions = u32();
  if (flags & kAttrAcModTime) {
    a.atime = u32();
    a.mtime = u32();
  }
  // Extension pairs are dropped but must still be read, or the next field would start inside them.
  // An inflated count ends in `take` throwing, since each pair uses at least 8 bytes.
  if (flags & kAttrExtended) {
    std::uint32_t count = u32();
    for (std::uint32_t i = 0; i < count; ++i) {
      str();
      str();
    }
  }
  return a;
}

}  // namespace pelorix::sftp
