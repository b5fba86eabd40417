// The floor of a keystroke echo carried the way a tab carries it: the key
// arrives as an HTTP POST on one connection and is written into a
// pseudo-terminal running cat, and the echo leaves as a WebSocket binary
// frame on a second connection. Two threads, one per connection, blocking
// reads and writes and nothing else: no parsing beyond finding the request's
// end, no JSON, no event loop. What it costs above a one-socket server is
// the shape of the path (two connections served by two threads), not the
// work on it.
//   bench_bare_echo_relay   prints "port N", then serves until killed
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to and including the blank line that ends a request's head;
// `rest` keeps what came after it.
bool read_head(int fd, std::string& rest, std::string& head) {
  for (;;) {
    if (auto end = rest.find("\r\n\r\n"); end != std::string::npos) {
      head = rest.substr(0, end + 4);
      rest.erase(0, end + 4);
      return true;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    rest.append(buf, static_cast<std::size_t>(n));
  }
}

std::string header(const std::string& head, const std::string& name) {
  auto at = head.find(name + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  return head.substr(at, head.find("\r\n", at) - at);
}

std::string websocket_accept(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// The key connection: each request writes one key into the terminal and is
// answered with a fixed reply.
void serve_keys(int fd, std::string rest, std::string head, int master) {
  static const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"data\":null}";
  do {
    const std::size_t body = std::strtoul(header(head, "Content-Length").c_str(), nullptr, 10);
    while (rest.size() < body) {
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      rest.append(buf, static_cast<std::size_t>(n));
    }
    rest.erase(0, body);
    if (!write_all(master, "x", 1) || !write_all(fd, reply.data(), reply.size())) return;
  } while (read_head(fd, rest, head));
}

// The echo connection: every read of the terminal becomes one binary frame.
void serve_echo(int fd, const std::string& head, int master) {
  const std::string accept = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + websocket_accept(header(head, "Sec-WebSocket-Key")) +
                             "\r\n\r\n";
  if (!write_all(fd, accept.data(), accept.size())) return;
  char buf[2 + 2 + 4096];
  for (;;) {
    ssize_t n = read(master, buf + 4, 4096);
    if (n <= 0) return;
    std::size_t start = 2;
    if (n < 126) {
      buf[2] = static_cast<char>(0x82);
      buf[3] = static_cast<char>(n);
    } else {
      start = 0;
      buf[0] = static_cast<char>(0x82);
      buf[1] = 126;
      buf[2] = static_cast<char>(n >> 8);
      buf[3] = static_cast<char>(n & 0xff);
    }
    if (!write_all(fd, buf + start, static_cast<std::size_t>(n) + 4 - start)) return;
  }
}

}  // namespace

int main() {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return 1;
  if (pid == 0) {
    execlp("cat", "cat", static_cast<char*>(nullptr));
    _exit(127);
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 8) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 1;
  std::printf("port %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return 1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd, master] {
      std::string rest, head;
      if (!read_head(fd, rest, head)) return;
      if (head.rfind("GET ", 0) == 0) {
        serve_echo(fd, head, master);
      } else {
        serve_keys(fd, std::move(rest), std::move(head), master);
      }
      close(fd);
    }).detach();
  }
}
