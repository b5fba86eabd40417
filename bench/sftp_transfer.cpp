// A 256 MiB file down and up through our SFTP client (SftpFs over a
// connected SshTransport, with the streamed reader and writer the file
// commands use) next to OpenSSH's sftp program (`sftp -b`, get and put)
// against the same sshd with the same key. Files live on tmpfs so the disk
// plays no part; every copy is checked by size and SHA-256, so a fast
// wrong answer cannot pass. The program's own start and login are taken
// out of its times by subtracting a batch that transfers nothing. Prints
// MB/s per direction and the ratio ours / sftp (higher is better), and
// what each side cost in wake-ups and CPU per MiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <sodium.h>

#include "ssh_bench.hpp"
#include "transport/remote_fs.hpp"

using namespace pelorix;
using namespace pelorix::bench;

namespace {

constexpr std::size_t kStep = 256u << 10;  // the caller's chunk

// Size and SHA-256 (hex) of a file.
std::pair<std::uint64_t, std::string> digest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1u << 20);
  std::uint64_t size = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  unsigned char md[32];
  EVP_DigestFinal_ex(ctx, md, nullptr);
  EVP_MD_CTX_free(ctx);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return {size, hex};
}

// A scratch dir on tmpfs that the sshd's user may write into.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    char tmpl[] = "/dev/shm/pelorix-sftp-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
    ssh::test::sh("chown " + std::string(ssh::test::kUser) + " " + path + " && chmod 755 " + path);
  }
  ~ScratchDir() { ssh::test::sh("rm -rf '" + path + "'"); }
};

void write_random(const std::string& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> buf(1u << 20);
  for (std::size_t done = 0; done < bytes; done += buf.size()) {
    randombytes_buf(buf.data(), buf.size());
    out.write(buf.data(), static_cast<std::streamsize>(std::min(buf.size(), bytes - done)));
  }
  ::chmod(path.c_str(), 0644);
}

awaitable<void> download(RemoteFs& fs, const std::string& from, const std::string& to) {
  auto reader = co_await fs.open_read(from);
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char> buf(kStep);
  for (;;) {
    std::size_t n = co_await reader->read(std::span(buf));
    if (n == 0) break;
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("local write failed");
  }
  ::close(fd);
}

awaitable<void> upload(RemoteFs& fs, const std::string& from, const std::string& to) {
  auto writer = co_await fs.open_write(to, false);
  int fd = ::open(from.c_str(), O_RDONLY);
  std::vector<char> buf(kStep);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    co_await writer->write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  co_await writer->finish();
}

// Wake-ups (voluntary context switches: a thread slept and was woken, a
// hand-off) and CPU seconds, summed over every thread.
struct Cost {
  long wakeups = 0;
  double cpu = 0;
};

Cost usage(int who) {
  rusage r{};
  ::getrusage(who, &r);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {r.ru_nvcsw, seconds(r.ru_utime) + seconds(r.ru_stime)};
}

// Adds to `sum` what `who` cost since `since` was taken.
void add_since(Cost& sum, int who, const Cost& since) {
  const Cost now = usage(who);
  sum.wakeups += now.wakeups - since.wakeups;
  sum.cpu += now.cpu - since.cpu;
}

struct Rates {
  std::vector<Seconds> down, up;
  Cost down_cost, up_cost;
};

void check_copy(const std::string& path, const std::pair<std::uint64_t, std::string>& want, const char* what) {
  if (digest(path) != want) throw std::runtime_error(std::string(what) + ": copy differs from the source");
}

double mb_per_s(std::size_t bytes, Seconds t) { return static_cast<double>(bytes) / 1e6 / t.count(); }

double median(std::vector<Seconds> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2].count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t bytes = mib << 20;
  if (sodium_init() < 0) return 1;
  BenchPeer peer;
  ScratchDir dir;
  const std::string source = dir.path + "/source", down = dir.path + "/down", up = dir.path + "/up";
  write_random(source, bytes);
  const auto want = digest(source);

  Rates ours, theirs;
  run_on_io([&]() -> awaitable<void> {
    auto transport = co_await peer.connect();
    auto fs = co_await transport->fs();
    for (int i = 0; i < runs; ++i) {
      Cost before = usage(RUSAGE_SELF);
      auto start = Clock::now();
      co_await download(*fs, source, down);
      ours.down.push_back(Clock::now() - start);
      add_since(ours.down_cost, RUSAGE_SELF, before);
      check_copy(down, want, "our download");
      before = usage(RUSAGE_SELF);
      start = Clock::now();
      co_await upload(*fs, source, up);
      ours.up.push_back(Clock::now() - start);
      add_since(ours.up_cost, RUSAGE_SELF, before);
      check_copy(up, want, "our upload");
      ::unlink(down.c_str());
      ::unlink(up.c_str());
    }
    co_await transport->disconnect();
  });

  auto batch = [&](const std::string& name, const std::string& commands) {
    std::string path = dir.path + "/" + name + ".batch";
    std::ofstream(path) << commands << "\n";
    std::vector<std::string> argv{"/usr/bin/sftp", "-q", "-b", path};
    auto options = peer.openssh_options();
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-P", std::to_string(peer.server.port()), peer.login()});
    return argv;
  };
  const auto nothing = batch("nothing", "pwd");
  const auto get = batch("get", "get " + source + " " + down);
  const auto put = batch("put", "put " + source + " " + up);
  run_timed(nothing);  // warm-up
  std::vector<Seconds> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(run_timed(nothing));
  const Seconds login(median(idle));
  for (int i = 0; i < runs; ++i) {
    Cost before = usage(RUSAGE_CHILDREN);
    theirs.down.push_back(run_timed(get) - login);
    add_since(theirs.down_cost, RUSAGE_CHILDREN, before);
    check_copy(down, want, "sftp get");
    before = usage(RUSAGE_CHILDREN);
    theirs.up.push_back(run_timed(put) - login);
    add_since(theirs.up_cost, RUSAGE_CHILDREN, before);
    check_copy(up, want, "sftp put");
    ::unlink(down.c_str());
    ::unlink(up.c_str());
  }

  const double od = mb_per_s(bytes, Seconds(median(ours.down))), ou = mb_per_s(bytes, Seconds(median(ours.up)));
  const double td = mb_per_s(bytes, Seconds(median(theirs.down))), tu = mb_per_s(bytes, Seconds(median(theirs.up)));
  std::printf("  %zu MiB, median of %d, sizes and SHA-256 checked; sftp's times less its start and login (%.0f ms)\n",
              mib, runs, login.count() * 1000);
  const double total_mib = static_cast<double>(mib) * runs;
  auto costs = [&](const Cost& o, const Cost& t) {
    std::printf("    ours %.0f wake-ups/MiB, %.1f CPU s/GiB   sftp (login included) %.0f wake-ups/MiB, %.1f CPU s/GiB\n",
                o.wakeups / total_mib, o.cpu / total_mib * 1024, t.wakeups / total_mib, t.cpu / total_mib * 1024);
  };
  std::printf("  SFTP download: ours %7.1f MB/s   sftp %7.1f MB/s   ratio %.2f (goal >= 1.0)\n", od, td, od / td);
  costs(ours.down_cost, theirs.down_cost);
  std::printf("  SFTP upload:   ours %7.1f MB/s   sftp %7.1f MB/s   ratio %.2f (goal >= 1.0)\n", ou, tu, ou / tu);
  costs(ours.up_cost, theirs.up_cost);
  std::printf("  (ratio ours/sftp: higher is better)\n");
}
