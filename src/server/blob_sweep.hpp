// The staging store's expiry sweep: one task for the life of a full-mode
// server, a pass (blob_sweep_pass) every kBlobSweepInterval.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/runtime.hpp"

namespace pelorix {

inline constexpr std::chrono::seconds kBlobSweepInterval{600};

// Each wait starts after the previous pass has finished, so the first pass
// comes one interval after start-up and passes never bunch up. The passes
// run on the blocking pool. Never returns.
awaitable<void> blob_sweep_task(std::filesystem::path data_dir);

}  // namespace pelorix
