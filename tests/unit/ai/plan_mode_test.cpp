// Plan mode's allow-list and the task list and plan a job keeps: what is
// refused, what is stored, and that a refused write leaves the earlier
// list in place, and that a job's record ends with its context.
#include <gtest/gtest.h>

#include "ai/tools/job_registry.hpp"
#include "ai/tools/plan_mode.hpp"

namespace pelorix::ai {
namespace {

TEST(PlanMode, OnlyReadOnlyToolsPass) {
  for (auto t : {"read_file", "list_dir", "redis_scan", "ask_user", "todo_write", "exit_plan_mode"})
    EXPECT_FALSE(plan_mode_check(t)) << t;
  for (auto t : {"exec_commands", "write_file", "edit_file", "send_keys", "db_query", "docker_exec", "docker_control",
                 "READ_FILE"})
    EXPECT_TRUE(plan_mode_check(t)) << t;
}

TEST(PlanMode, TodoWriteReplacesTheWholeListOrNothing) {
  JobToolState job;
  struct Case {
    const char* args;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"todos":[{"content":"  看日志 ","status":"completed"},{"content":"重启"}]})",
       "已更新任务清单（2 项）：\n[x] 看日志\n[ ] 重启", true},
      {R"({"todos":"x"})", "todos 必须是数组（每次传入完整列表，整份替换，不是增量）", false},
      {R"({"todos":[{"content":"a"},{"content":"  "}]})", "第 2 项缺少 content（不能为空字符串）", false},
      {R"({"todos":[{"content":"a","status":"Pending"}]})",
       "第 1 项 status 非法：Pending（只能是 pending / in_progress / completed）", false},
  };
  for (const auto& c : cases) {
    auto o = todo_write_tool(job, json::parse(c.args));
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.ok, c.ok);
  }
  // The refused calls left the first list as it was.
  auto kept = job.todos();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].content, "看日志");
  EXPECT_EQ(kept[1].status, records::TodoStatus::Pending);

  json fifty = json::array(), fifty_one;
  for (int i = 0; i < 50; ++i) fifty.push_back({{"content", "x"}});
  fifty_one = fifty;
  fifty_one.push_back({{"content", "x"}});
  EXPECT_TRUE(todo_write_tool(job, {{"todos", fifty}}).ok);
  EXPECT_EQ(todo_write_tool(job, {{"todos", fifty_one}}).text, "todos 最多 50 项，当前 51");
  EXPECT_EQ(todo_write_tool(job, {{"todos", json::array()}}).text, "已清空任务清单。");
  EXPECT_TRUE(job.todos().empty());
}

TEST(PlanMode, PlanIsTrimmedAndTheRecordEndsWithTheJob) {
  auto context = ai_job_context_new("job-plan");
  auto& job = context->tool_state;
  EXPECT_EQ(exit_plan_mode_tool(job, {{"plan", "  "}}).text, "plan 不能为空：请把完整计划写进来再提交。");
  EXPECT_FALSE(job.plan());
  EXPECT_TRUE(exit_plan_mode_tool(job, {{"plan", " 1. 备份\n2. 升级 "}}).ok);
  EXPECT_EQ(job.plan(), "1. 备份\n2. 升级");

  job.record_read(" ./etc/app.conf ");
  EXPECT_TRUE(job.has_read("etc/app.conf"));
  EXPECT_FALSE(job.has_read("/etc/app.conf"));
  EXPECT_FALSE(job.has_read("../etc/app.conf"));
  EXPECT_FALSE(ai_job_context_new("other-job")->tool_state.has_read("etc/app.conf"));
  // A later job under the same id starts with nothing of this one's.
  context.reset();
  auto again = ai_job_context_new("job-plan");
  EXPECT_FALSE(again->tool_state.plan());
  EXPECT_FALSE(again->tool_state.has_read("etc/app.conf"));
}

}  // namespace
}  // namespace pelorix::ai
