/*
 * Lists the identities an SSH agent holds, over a blocking Unix socket. The constructor connects,
 * `request` sends one message and reads back one length-prefixed reply, and `list_identities`
 * parses that reply. Socket errors, timeouts and malformed replies all surface as AgentError.
 */
#include "transport/ssh/agent_client.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "transport/ssh/wire.hpp"

namespace pelorix::ssh {
namespace {

constexpr std::uint8_t kFailure = 5;
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr int kReplyWaitMs = 10000;
constexpr std::uint32_t kMaxReply = 256 * 1024;

// Loops until exactly `size` bytes have moved, since a stream socket may pass fewer per call. Only
// reads are timed, and each wait covers the next bytes, not the whole reply.
void io_exact(int fd, void* data, std::size_t size, bool writing) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    if (!writing) {
      pollfd pfd{fd, POLLIN, 0};
      int r = ::poll(&pfd, 1, kReplyWaitMs);
      if (r == 0) throw AgentError("Agent 无应答");
      if (r < 0 && errno != EINTR) throw AgentError(std::strerror(errno));
      if (r < 0) continue;
    }
    // MSG_NOSIGNAL turns a write to a closed agent into an error return; otherwise SIGPIPE could
    // end the process.
    ssize_t n = writing ? ::send(fd, p, size, MSG_NOSIGNAL) : ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw AgentError(std::strerror(errno));
    if (n == 0) throw AgentError("Agent 关闭了连接");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

AgentClient::AgentClient(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the NUL copied below: a 108-byte sun_path takes at most 107 characters.
  if (path.empty() || path.size() >= sizeof addr.sun_path) throw AgentError(fmt::format("套接字路径无效: {}", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw AgentError(std::strerror(errno));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may change errno. The socket is closed by hand, as a constructor
    // that throws never runs its destructor.
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw AgentError(fmt::format("{}: {}", path, std::strerror(err)));
  }
}

AgentClient::~AgentClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::string AgentClient::request(std::uint8_t type) {
  const std::uint8_t msg[5] = {0, 0, 0, 1, type};
  io_exact(fd_, const_cast<std::uint8_t*>(msg), sizeof msg, true);
  std::uint8_t len_bytes[4];
  io_exact(fd_, len_bytes, 4, false);
  std::uint32_t len = WireReader(Bytes(len_bytes, 4)).u32();
  // Checked before the allocation, so a bad length cannot ask for more than 256 KiB; zero would
  // leave no type byte.
  if (len == 0 || len > kMaxReply) throw AgentError("Agent 应答长度无效");
  std::string reply(len, '\0');
  io_exact(fd_, reply.data(), len, false);
  return reply;
}

std::vector<AgentIdentity> AgentClient::list_identities() {
  std::string reply = request(kRequestIdentities);
  WireReader r(as_bytes(reply));
  try {
    auto type = r.u8();
    if (type == kFailure) throw AgentError("Agent 拒绝了请求");
    if (type != kIdentitiesAnswer) throw AgentError(fmt::format("Agent 应答类型无效: {}", type));
    auto count = r.u32();
    std::vector<AgentIdentity> out;
    // The count is not used to reserve memory, as it comes from the agent and may exceed what the
    // reply holds.
    for (std::uint32_t i = 0; i < count; ++i) {
      AgentIdentity id;
      id.blob = std::string(as_text(r.string()));
      id.comment = std::string(r.text());
      out.push_back(std::move(id));
    }
    return out;
  } catch (const WireError&) {
    throw AgentError("Agent 应答不完整");
  }
}

}  // namespace pelorix::ssh
