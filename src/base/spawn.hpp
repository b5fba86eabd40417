// Detached tasks that cannot take the process down: an exception escaping
// the task is written to the crash log and only that task ends.
#pragma once

#include <boost/asio/co_spawn.hpp>

#include "base/crash.hpp"
#include "base/runtime.hpp"

namespace pelorix {

template <class Executor>
void spawn_detached(const Executor& ex, awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr ep) {
    if (ep) write_crash_log(describe_exception(ep));
  });
}

}  // namespace pelorix
