// The confirmation hand-over between ai_confirm and a waiting job: a stale
// decision never answers a later request, one decision answers one wait, and
// cancellation ends a wait.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ai/tools/job_registry.hpp"

namespace pelorix::ai {
namespace {

using records::ConfirmDecision;

// Runs one wait on a fresh context, storing `later` into the cell (or
// cancelling, when none) once the wait is under way.
WaitOutcome wait_with(const std::shared_ptr<AiJobContext>& job, std::optional<ConfirmDecision> later) {
  asio::io_context io;
  std::optional<WaitOutcome> got;
  asio::co_spawn(io, ai_wait_decision(job), [&](std::exception_ptr e, WaitOutcome o) {
    if (e) std::rethrow_exception(e);
    got = o;
  });
  asio::steady_timer t(io, std::chrono::milliseconds(20));
  t.async_wait([&](auto) {
    if (later) job->decision.store(*later);
    else job->cancel->raise();
  });
  io.run();
  EXPECT_TRUE(got.has_value());
  return got.value_or(WaitCancelled{});
}

TEST(JobRegistry, DecisionAnswersOneRequestAndStaleOnesAreWiped) {
  auto job = ai_job_context_new("j1");
  // A stray confirm while nobody asks; the next request empties the cell first.
  job->decision.store(ConfirmDecision::Allow);
  job->decision.store(std::nullopt);
  auto first = wait_with(job, ConfirmDecision::AllowSession);
  ASSERT_TRUE(std::holds_alternative<ConfirmDecision>(first));
  EXPECT_EQ(std::get<ConfirmDecision>(first), ConfirmDecision::AllowSession);
  EXPECT_FALSE(job->decision.peek()) << "a taken decision leaves the cell empty";

  // A decision already stored (after the request was announced) answers at once.
  job->decision.store(ConfirmDecision::Deny);
  asio::io_context io;
  std::optional<WaitOutcome> got;
  asio::co_spawn(io, ai_wait_decision(job), [&](std::exception_ptr, WaitOutcome o) { got = o; });
  io.run();
  ASSERT_TRUE(got && std::holds_alternative<ConfirmDecision>(*got));
  EXPECT_EQ(std::get<ConfirmDecision>(*got), ConfirmDecision::Deny);
}

TEST(JobRegistry, CancellationEndsTheWaitAndReleaseFiresIt) {
  auto job = ai_job_context_new("j2");
  EXPECT_TRUE(std::holds_alternative<WaitCancelled>(wait_with(job, std::nullopt)));

  AiJobRegistry reg;
  auto other = ai_job_context_new("j3");
  reg.insert(other);
  ASSERT_EQ(reg.lookup("j3"), other);
  reg.release("j3");
  reg.release("j3");  // unknown now: nothing happens
  EXPECT_TRUE(other->cancel->raised());
  EXPECT_FALSE(reg.lookup("j3"));
}

}  // namespace
}  // namespace pelorix::ai
