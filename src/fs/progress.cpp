/*
 * Builds and sends transfer progress events, and spaces out the in-between ones.
 */
#include "fs/progress.hpp"

#include "base/hub_emitter.hpp"

namespace pelorix::files {

json to_json(const FsProgress& p) {
  return json{{"taskId", p.task_id}, {"transferred", p.transferred}, {"total", p.total}, {"done", p.done}};
}

void fs_emit_progress(EventEmitter* emitter, const FsProgress& progress) {
  if (!emitter) return;
  try {
    emitter->emit_event(kFsProgressEvent, to_json(progress));
  } catch (...) {
  }
}

bool ProgressThrottle::due(Clock::time_point now) {
  // A refusal leaves last_ alone, so frequent calls cannot keep pushing the next event back.
  if (now - last_ <= kInterval) return false;
  last_ = now;
  return true;
}

}  // namespace pelorix::files
