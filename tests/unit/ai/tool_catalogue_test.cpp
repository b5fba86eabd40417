// The assistant's fixed texts and tool list: the texts are instructions to
// the model, so an accidental edit shows here as a changed length; the list
// is the same 21 tools, in order, with the schemas the model relies on, and
// each row's policies are the ones the loop and the executor rely on.
#include <gtest/gtest.h>

#include <set>

#include "ai/tools/prompt_texts.hpp"
#include "ai/tools/tool_catalogue.hpp"

namespace pelorix::ai {
namespace {

// Looks at the tools from two sides: tool_definitions gives the names and schemas, and tool_rows
// gives the rows with their functions and policy fields, which tool_row finds by name. No tool is
// run. Names and policy lists are compared whole and in order, so adding, moving or dropping a
// tool means updating the expected names and each policy list it belongs to. The fixed texts are
// compared by length alone, so an edit that keeps the length passes.
TEST(ToolCatalogue, FixedTextsKeepTheirLengths) {
  namespace t = prompts::tool;
  // The numbers are bytes, not characters: adding one common Chinese character in UTF-8 raises a
  // length by 3.
  const std::pair<std::string_view, std::size_t> texts[] = {
      {prompts::kSystemPrompt, 742}, {prompts::kCompactedToolResult, 102},
      {t::kExecCommands, 178},       {t::kReadFile, 48},
      {t::kWriteFile, 444},          {t::kListDir, 50},
      {t::kSearchFiles, 52},         {t::kReadScreen, 51},
      {t::kSendKeys, 96},            {t::kWaitFor, 48},
      {t::kDockerPs, 50},            {t::kDockerLogs, 33},
      {t::kDockerExec, 27},          {t::kDockerControl, 66},
      {t::kDbListTables, 36},        {t::kDbDescribe, 37},
      {t::kDbQuery, 46},             {t::kRedisScan, 23},
      {t::kListAssets, 89},          {t::kAskUser, 78},
      {t::kEditFile, 223},           {t::kTodoWrite, 177},
      {t::kExitPlanMode, 165},
  };
  for (auto [text, bytes] : texts) EXPECT_EQ(text.size(), bytes) << text;
  EXPECT_FALSE(prompts::kSystemPrompt.ends_with("\n"));
}

TEST(ToolCatalogue, TwentyOneToolsInOrderWithTheirSchemas) {
  // Held in a local for the whole test because the lookup below returns references into it.
  const auto tools = tool_definitions();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"exec_commands", "read_file", "write_file", "list_dir", "search_files",
                                             "read_screen", "send_keys", "wait_for", "docker_ps", "docker_logs",
                                             "docker_exec", "docker_control", "db_list_tables", "db_describe",
                                             "db_query", "redis_scan", "list_assets", "ask_user", "edit_file",
                                             "todo_write", "exit_plan_mode"}));
  // The explicit return type avoids copying the schema. An unknown name throws, which fails the
  // test instead of comparing against an empty schema.
  auto by = [&](std::string_view n) -> const json& {
    for (const auto& t : tools)
      if (t.name == n) return t.parameters;
    throw std::runtime_error("no tool");
  };
  // The expected strings list keys alphabetically, such as "properties" before "type", because
  // that is the order dump writes them in.
  EXPECT_EQ(by("docker_ps").dump(), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(by("list_assets"), by("docker_ps"));
  // Where every argument is optional, the "required" key is absent altogether rather than an empty
  // list.
  for (auto n : {"read_screen", "db_list_tables", "redis_scan"}) EXPECT_FALSE(by(n).contains("required")) << n;
  // The schema asks the model for a time-out, though the tool also accepts a call with just a
  // pattern, as the terminal tool tests do.
  EXPECT_EQ(by("wait_for")["required"], json::parse(R"(["pattern","timeout_ms"])"));
  EXPECT_EQ(by("search_files")["properties"]["by"]["enum"], json::parse(R"(["name","content"])"));
  EXPECT_EQ(by("docker_control")["properties"]["action"]["enum"], json::parse(R"(["start","stop","restart","rm"])"));
  // Compares the complete text, so descriptions and nested item rules are pinned too; the adjacent
  // raw strings join into one.
  EXPECT_EQ(by("todo_write").dump(),
            R"({"properties":{"todos":{"description":"完整的任务清单","items":{"properties":{"content":{"type":"string"},)"
            R"("status":{"enum":["pending","in_progress","completed"],"type":"string"}},"required":["content","status"],)"
            R"("type":"object"},"type":"array"}},"required":["todos"],"type":"object"})");
  EXPECT_EQ(by("exec_commands").dump(),
            R"({"properties":{"commands":{"description":"要执行的命令列表","items":{"type":"string"},"type":"array"},)"
            R"("timeout":{"description":"每条命令超时秒数，默认 60","type":"number"}},"required":["commands"],"type":"object"})");
}

// Which rows plan mode lets through, which the read-before-write gate
// guards, which a cancel lets go, and which the file change is reported for.
TEST(ToolCatalogue, EachRowCarriesItsPolicies) {
  // Each list fills in table order, so the expected lists below follow the catalogue's order.
  std::vector<std::string> planning, gated, abandoned, file_writers;
  std::set<std::string> names;
  for (const ToolRow* row : tool_rows()) {
    const std::string name(row->name);
    // insert reports false for a name already seen, which catches duplicate rows.
    EXPECT_TRUE(names.insert(name).second) << name;
    // Compares pointers: the lookup must return this very row, not an equal copy.
    EXPECT_EQ(tool_row(name), row) << name;
    // These four must be set on every row. predict_after is not among them, since only the two
    // file writers have it.
    EXPECT_TRUE(row->body && row->classify && row->summary && row->parameters) << name;
    if (row->in_plan_mode) planning.push_back(name);
    if (row->read_before_write) gated.push_back(name);
    if (row->on_cancel == OnCancel::Abandon) abandoned.push_back(name);
    if (row->predict_after) file_writers.push_back(name);
  }
  // The seven tools left out are exec_commands, write_file, send_keys, docker_exec,
  // docker_control, db_query and edit_file.
  EXPECT_EQ(planning, (std::vector<std::string>{"read_file", "list_dir", "search_files", "read_screen", "wait_for",
                                                "docker_ps", "docker_logs", "db_list_tables", "db_describe",
                                                "redis_scan", "list_assets", "ask_user", "todo_write",
                                                "exit_plan_mode"}));
  EXPECT_EQ(gated, (std::vector<std::string>{"write_file", "edit_file"}));
  // The gated tools and those with a predicted file change must stay the same two, so a new
  // file-writing tool needs both fields.
  EXPECT_EQ(file_writers, gated);
  // Independent of plan mode: docker_exec and db_query are abandoned on cancel but barred while
  // planning, and read_screen is the reverse.
  EXPECT_EQ(abandoned, (std::vector<std::string>{"read_file", "list_dir", "search_files", "wait_for", "docker_ps",
                                                 "docker_logs", "docker_exec", "db_list_tables", "db_describe",
                                                 "db_query", "redis_scan", "list_assets"}));
  EXPECT_TRUE(tool_row("send_keys")->context);
  EXPECT_TRUE(tool_row("exec_commands")->context);
  EXPECT_EQ(tool_row("todo_write")->after, AfterCall::Todos);
  EXPECT_EQ(tool_row("exit_plan_mode")->after, AfterCall::Plan);
  // Lookup is case-sensitive and answers null for a name without a row.
  EXPECT_FALSE(tool_row("Send_Keys"));
  EXPECT_FALSE(tool_row("redis_command"));
}

}  // namespace
}  // namespace pelorix::ai
