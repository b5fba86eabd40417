#include "transport/ssh/private_key.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/wiping_heap.hpp"
#include "transport/ssh/ppk.hpp"

namespace pelorix::ssh {
namespace {

// No key file comes near this; a larger file is not read into memory.
constexpr off_t kMaxKeyFile = 1 << 20;

// Without a passphrase the crypto library would otherwise ask for one on
// the terminal; a server must fail instead.
int refuse_prompt(const char*, char*, size_t, int, int, void*) { return -1; }

}  // namespace

SecretBuffer with_nul(std::string_view b) {
  SecretBuffer out(b.size() + 1);
  std::copy(b.begin(), b.end(), out.data());
  return out;
}

KeyPtr decode_private_key(const SecretBuffer& text, const std::optional<SecretBuffer>& passphrase) {
  // The SSH and crypto libraries copy the key's text while they decode it
  // and free those copies as they are.
  WipeFreedBlocks wipe_what_is_freed;
  SecretBuffer source = looks_like_ppk(text.view()) ? with_nul(ppk_to_openssh(text.view(), passphrase).view())
                                                    : with_nul(text.view());
  SecretBuffer pass = passphrase ? with_nul(passphrase->view()) : SecretBuffer{};
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(reinterpret_cast<const char*>(source.data()),
                                         passphrase ? reinterpret_cast<const char*>(pass.data()) : nullptr,
                                         refuse_prompt, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    ssh_key_free(key);
    throw KeyError("无法识别的私钥格式，或口令错误");
  }
  return KeyPtr(key);
}

KeyPtr load_private_key_file(const std::string& path, const std::optional<SecretBuffer>& passphrase) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw KeyError(fmt::format("{}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxKeyFile) {
    ::close(fd);
    throw KeyError(fmt::format("{}: 不是可读的私钥文件", path));
  }
  SecretBuffer text(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      throw KeyError(fmt::format("{}: {}", path, n == 0 ? "文件被截断" : std::strerror(err)));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return decode_private_key(text, passphrase);
}

}  // namespace pelorix::ssh
