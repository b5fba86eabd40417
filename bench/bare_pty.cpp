// The limit a terminal tab's output is measured against: a shell on a
// pseudo-terminal cats a file and this loop reads it straight from the
// master side, doing nothing with the bytes.
//   bench_bare_pty FILE   prints the bytes per second read
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_bare_pty FILE\n");
    return 2;
  }
  const std::string end = "__BENCH_END__";
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return 1;
  if (pid == 0) {
    // The marker is split on the command line so that only its output matches.
    std::string cmd = std::string("stty -echo; cat '") + argv[1] + "'; echo __BENCH_''END__";
    execlp("sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<char> buf(1 << 16);
  std::string tail;
  std::size_t total = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    ssize_t n = read(master, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    tail.append(buf.data(), static_cast<std::size_t>(n));
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    if (tail.find(end) != std::string::npos) break;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  waitpid(pid, nullptr, 0);
  std::printf("%.0f\n", static_cast<double>(total) / s);
  return 0;
}
