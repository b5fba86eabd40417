// The limit a forwarded stream through libssh is measured against: one
// thread, blocking library calls, no queues and no hand-offs. Each client
// accepted on LISTEN_PORT gets a "direct-tcpip" channel to 127.0.0.1:TARGET
// and what the channel brings is written to the client until the target's
// end; nothing flows the other way. The same cipher our connections pick
// first. Runs until killed.
//   bench_bare_ssh_forward SSHD_PORT USER KEY TARGET LISTEN_PORT
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <libssh/libssh.h>

namespace {

bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

int listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_bare_ssh_forward SSHD_PORT USER KEY TARGET LISTEN_PORT\n");
    return 2;
  }
  const unsigned sshd_port = static_cast<unsigned>(std::atoi(argv[1]));
  const int target = std::atoi(argv[4]);
  ssh_session s = ssh_new();
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &sshd_port);
  ssh_options_set(s, SSH_OPTIONS_USER, argv[2]);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, "chacha20-poly1305@openssh.com");
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, "chacha20-poly1305@openssh.com");
  ssh_key key = nullptr;
  if (ssh_connect(s) != SSH_OK || ssh_pki_import_privkey_file(argv[3], nullptr, nullptr, nullptr, &key) != SSH_OK ||
      ssh_userauth_publickey(s, nullptr, key) != SSH_AUTH_SUCCESS) {
    std::fprintf(stderr, "bench_bare_ssh_forward: %s\n", ssh_get_error(s));
    return 1;
  }
  int lfd = listen_on(std::atoi(argv[5]));
  if (lfd < 0) return 1;
  std::vector<char> buf(64u << 10);
  for (;;) {
    int client = ::accept(lfd, nullptr, nullptr);
    if (client < 0) continue;
    ssh_channel ch = ssh_channel_new(s);
    if (ssh_channel_open_forward(ch, "127.0.0.1", target, "127.0.0.1", 0) == SSH_OK) {
      for (;;) {
        int n = ssh_channel_read(ch, buf.data(), static_cast<std::uint32_t>(buf.size()), 0);
        if (n <= 0 || !write_all(client, buf.data(), static_cast<std::size_t>(n))) break;
      }
      ssh_channel_close(ch);
    }
    ssh_channel_free(ch);
    ::close(client);
  }
}
