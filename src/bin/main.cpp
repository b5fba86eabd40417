// Process entry: parse the command line (before anything else exists, so
// help, version and usage errors never start the runtime), build the
// runtime, run the chosen subcommand to completion and end the process at
// once with its status. Tasks still running then are not waited for.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bin/memory_dumps.hpp"
#include "bin/subcommands.hpp"
#include "server/cli.hpp"
#include "base/crash.hpp"
#include "base/io_loops.hpp"
#include "base/log.hpp"

#ifdef PELORIX_COVERAGE
extern "C" void __gcov_dump();
#endif

namespace {

// Until the server serves, a fault that escaped the runtime left a start-up
// step waiting for good: the start fails instead (server_run lifts this
// once it serves).
[[noreturn]] void fail_start(const std::string& description) {
  pelorix::write_crash_log(description);
  std::fprintf(stderr, "Pelorix 服务端启动失败: 内部错误: %s\n", description.c_str());
  pelorix::shutdown_logging();
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelorix;
  forbid_memory_dumps();
  // Writes to a peer that has gone must fail with EPIPE, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Nothing here answers SIGUSR1 or SIGUSR2; their default would end the
  // process on the spot. Serving notes them in the log (children start
  // with every disposition at its default).
  std::signal(SIGUSR1, SIG_IGN);
  std::signal(SIGUSR2, SIG_IGN);
  // Replies of a few MiB (long lists, file pieces) are made and freed on
  // every call; kept in the heap instead of mapped and unmapped each time,
  // their pages are not faulted in anew for every request. Blocks above
  // that size (request bodies of many MiB and their parsed texts) are
  // mapped, so they go back to the system when freed, and a thread heap
  // keeps at most the trim threshold free at its top: a burst of large
  // requests does not leave the idle server large.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // One heap per core rather than glibc's eight: every local tab has its
  // reader thread, and with a thousand of them the extra heaps each kept
  // freed read-ahead pieces, about 30 KiB per idle tab.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));

  auto parsed = cli_parse(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  RunMode mode = resolve_run_mode(std::move(std::get<Cli>(parsed)));

  // The runtime: the io_context with its reactor made now (see
  // prepare_reactor) and its threads. A process that cannot have them ends
  // here, at once; under `serve` with the start-up failure line too, since
  // that is the line an operator looks for.
  const bool serving = std::holds_alternative<ServeOptions>(mode);
  std::unique_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  try {
    io = std::make_unique<asio::io_context>(static_cast<int>(threads));
    prepare_reactor(*io);
    guard.emplace(asio::make_work_guard(*io));
    for (unsigned i = 0; i < threads; ++i) {
      workers.emplace_back([&io] { run_recording_crashes(*io); });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s构建 Asio 任务运行时失败: %s\n", serving ? "Pelorix 服务端启动失败: " : "",
                 failure_text(e).c_str());
    std::fflush(stderr);
    ::_exit(101);
  }

  if (serving) set_escape_handler(fail_start);
  std::promise<int> done;
  auto finished = done.get_future();
  asio::co_spawn(*io, bin_async_main(*io, std::move(mode)), [&done](std::exception_ptr ep, int status) {
    if (ep) {
      write_crash_log(describe_exception(ep));
      status = 1;
    }
    done.set_value(status);
  });

  int status = finished.get();
  shutdown_logging();
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef PELORIX_COVERAGE
  // _exit skips the exit handler that writes the coverage counters.
  __gcov_dump();
#endif
  ::_exit(status);
}
