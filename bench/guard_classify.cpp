// Risk guard throughput: shell lines classified per second over a corpus of
// generated, real-looking operations commands (listings, pipelines, service
// and container commands, package installs, removals, substitutions), with
// two custom danger rules as a user would set them; then single 1 MB lines
// built to be slow (long near misses, a million tiny segments, deep nesting,
// endless assignments), each timed on its own.
//   bench_guard_classify [corpus lines, default 10000] [rounds, default 20]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ai/guard/guard.hpp"

using namespace pelorix::ai;

namespace {

using Clock = std::chrono::steady_clock;

// Builds n command lines by drawing a shape at random and letting it fill its gaps from the word
// lists. The lines are only text to classify and are never run, so paths and hosts need not exist.
std::vector<std::string> corpus(std::size_t n) {
  // The shapes index these lists with fixed moduli: 5 for hosts, 6 for services, paths and words.
  // A list that shrinks without its modulus changing would be read past its end, and an entry
  // added to one would never be drawn.
  const char* hosts[] = {"web-01", "db-main", "cache", "api.internal", "10.0.3.17"};
  const char* services[] = {"nginx", "mysql", "redis-server", "docker", "sshd", "app@worker"};
  const char* paths[] = {"/var/log/nginx/access.log", "/etc/nginx/nginx.conf", "~/app/config.yml",
                         "/srv/app/releases", "/tmp/build-42", "/opt/tool/bin"};
  const char* words[] = {"error", "timeout", "OOM", "Connection refused", "WARN", "502"};
  // Plain function pointers, which the lambdas convert to only while they capture nothing. That is
  // why the lists arrive as parameters, and why each shape takes all four even if it uses none.
  std::vector<std::string (*)(std::mt19937&, const char* const*, const char* const*, const char* const*,
                              const char* const*)>
      shapes = {
          [](std::mt19937& r, auto h, auto s, auto p, auto w) {
            return std::string("tail -n ") + std::to_string(r() % 500) + " " + p[r() % 6] + " | grep -i '" +
                   w[r() % 6] + "' | head -20";
          },
          [](std::mt19937& r, auto h, auto s, auto p, auto w) { return std::string("systemctl status ") + s[r() % 6]; },
          [](std::mt19937& r, auto h, auto s, auto p, auto w) {
            // The two draws are independent, so the service restarted and the one whose journal is
            // read often differ.
            return std::string("sudo systemctl restart ") + s[r() % 6] + " && journalctl -u " + s[r() % 6] +
                   " --since '-5 min' --no-pager";
          },
          [](std::mt19937& r, auto h, auto s, auto p, auto w) {
            return std::string("docker ps -a --format '{{.Names}} {{.Status}}' | grep ") + s[r() % 6];
          },
          [](std::mt19937& r, auto h, auto s, auto p, auto w) {
            return std::string("docker logs --tail ") + std::to_string(r() % 1000) + " " + s[r() % 6] + " 2>&1";
          },
          [](std::mt19937& r, auto h, auto s, auto p, auto w) {
            // Gives 5 to 24, so head never gets a zero count.
            return std::string("ps aux --sort=-%mem | head -") + std::to_string(5 + r() % 20);
          },
          [](std::mt19937& r, auto h, auto s, auto p, auto w) {
            return std::string("df -h && du -sh ") + p[r() % 6] + "/* 2>/dev/null | sort -h | tail";
          },
          [](std::mt19937& r, auto h, auto s, auto p, auto w) {
            return std::string("apt-get update && apt-get install -y ") + s[r() % 6];
          },
          [](std::mt19937& r, auto h, auto s, auto p, auto w) { return std::string("rm -rf ") + p[r() % 6]; },
          [](std::mt19937& r, auto h, auto s, auto p, auto w) {
            return std::string("LANG=C TZ=UTC ls -la --time-style=long-iso ") + p[r() % 6];
          },
          [](std::mt19937& r, auto h, auto s, auto p, auto w) {
            // One host in this list, db-main, is also the text of a custom rule in main, so some
            // of these lines contain it.
            return std::string("mysql -h ") + h[r() % 5] + " -u app -e 'select count(*) from orders'";
          },
          [](std::mt19937& r, auto h, auto s, auto p, auto w) {
            return std::string("curl -s -m 5 http://") + h[r() % 5] + ":8080/health || echo down";
          },
          [](std::mt19937& r, auto h, auto s, auto p, auto w) {
            return std::string("kill -HUP $(cat /run/") + s[r() % 6] + ".pid)";
          },
          [](std::mt19937& r, auto h, auto s, auto p, auto w) {
            // The doubled backslash leaves a single one in the command, the escaped semicolon that
            // ends find's -exec.
            return std::string("find ") + p[r() % 6] + " -name '*.log' -mtime +" + std::to_string(r() % 30) +
                   " -exec gzip {} \\;";
          },
          [](std::mt19937& r, auto h, auto s, auto p, auto w) {
            return std::string("echo \"$(date) ") + w[r() % 6] + "\" >> " + p[r() % 6];
          },
          [](std::mt19937& r, auto h, auto s, auto p, auto w) {
            // Ports run from 1000 to 9999, always four digits.
            return std::string("ss -tlnp | grep :") + std::to_string(1000 + r() % 9000);
          },
      };
  // The fixed seed makes repeated runs of one build classify the same lines, so their rates can be
  // compared.
  std::mt19937 rng(42);
  std::vector<std::string> out;
  out.reserve(n);
  // The modulus follows the vector's size, so a new shape joins the draw without further change.
  // The same generator then feeds the shape, so adding one also changes the lines that follow.
  for (std::size_t i = 0; i < n; ++i) out.push_back(shapes[rng() % shapes.size()](rng, hosts, services, paths, words));
  return out;
}

// Appends whole units until at least `bytes` is reached, so the result can run over by up to one
// byte less than a unit: 6-byte units for 1048576 bytes give 174763 copies, 1048578 bytes. The
// unit must not be empty, or the loop would never end.
std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::vector<std::string> rules{"db-main", "  DROP "};
  std::vector<std::string> lines = corpus(n);

  // Indexed directly by the verdict's level, so a level outside 0 to 3 would write past the array.
  // This pass runs before the clock starts, which keeps the counting out of the rate.
  std::size_t levels[4] = {};
  for (const auto& l : lines) ++levels[static_cast<int>(guard_classify_command(l, rules).level)];
  auto t0 = Clock::now();
  std::size_t done = 0;
  for (int r = 0; r < rounds; ++r)
    for (const auto& l : lines) {
      // Adding up the levels gives the loop a use for each verdict; the sum is not reported.
      done += static_cast<std::size_t>(guard_classify_command(l, rules).level);
    }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // With the defaults this is 10000 x 20 = 200000 calls; if they took 0.4 s, the line below would
  // show 500000 per second and 2.00 us each.
  std::size_t total = n * static_cast<std::size_t>(rounds);
  std::printf("corpus: %zu lines x %d rounds: %.0f classifications/s (%.2f us each); levels 0/1/2/3: %zu/%zu/%zu/%zu\n",
              n, rounds, total / secs, secs / total * 1e6, levels[0], levels[1], levels[2], levels[3]);
  (void)done;

  // The repeats below are sized in bytes, not copies: "a;" fills the size with 524288 segments,
  // "sudo " with 209716 words. Prefixes and suffixes come on top, so a line may be slightly longer
  // than 1 MiB.
  constexpr std::size_t kMiB = 1 << 20;
  struct Adversarial {
    const char* what;
    std::string line;
  } hard[] = {
      {"rm with a million option words, no target", "rm " + repeat("-r ", kMiB)},
      {"rm with a quarter million home targets", "rm -r " + repeat("~/x ", kMiB) + "~"},
      {"half a million empty segments", repeat("a;", kMiB)},
      {"download near miss (no pipe)", "curl " + repeat("a", kMiB) + " sh"},
      {"one 1 MB word", "ls " + repeat("x", kMiB)},
      {"quarter million assignments", repeat("A=1 ", kMiB) + "ls"},
      {"two hundred thousand sudo", repeat("sudo ", kMiB) + "ls"},
      {"half a million nested substitutions", repeat("$(", kMiB)},
      {"alternating quotes", repeat("'a'\"b\"", kMiB)},
      {"chmod near miss", "chmod -R " + repeat("7", kMiB) + " /x"},
      {"Unicode spaces", "rm" + repeat("\u3000-r", kMiB)},
      {"redirections", repeat("ls 2>&1 ", kMiB)},
  };
  // Holds the slowest single call across the shell lines and the SQL text.
  double worst = 0;
  for (const auto& a : hard) {
    // Each line is classified once, with no warm-up or averaging, so the time shown is that of one
    // call.
    auto s = Clock::now();
    GuardVerdict v = guard_classify_command(a.line, rules);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
    worst = std::max(worst, ms);
    std::printf("1 MB line, %-44s %8.1f ms  (level %d)\n", a.what, ms, static_cast<int>(v.level));
  }
  // With no closing marker, a search for the comment's end has to run to the end of the text.
  std::string sql = "select 1 /*" + repeat("x", kMiB);
  auto s = Clock::now();
  GuardVerdict v = guard_classify_sql(sql);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
  worst = std::max(worst, ms);
  // The empty string padded to 28 columns brings the time under those above: 27 + 28 characters
  // match the 11 + 44 of the shell lines.
  std::printf("1 MB SQL, unclosed comment %28s %8.1f ms  (level %d)\n", "", ms, static_cast<int>(v.level));
  // The goal is only printed; the exit status is 0 however slow the worst line was.
  std::printf("slowest 1 MB line: %.1f ms (goal: well under 1000 ms)\n", worst);
  return 0;
}
