// The pure pieces of a chat job: the conversation title, the context budget
// and its blocks, and the compaction of old tool results.
#include <gtest/gtest.h>

#include "ai/agent/agent_context.hpp"
#include "ai/agent/agent_loop.hpp"
#include "ai/agent/chat_job.hpp"
#include "ai/tools/prompt_texts.hpp"

namespace pelorix::ai {
namespace {

// Leading blank lines are skipped, the first line with text is used, and a run of blanks inside it
// becomes one space. The ideographic space U+3000 counts as a blank too, and a message of blanks
// alone gives an empty title.
TEST(AgentPieces, ConversationTitle) {
  const std::string thirty(30 * 3, 'x');
  // Each of the 30 characters takes three bytes in UTF-8, so the 72 bytes expected below are 24
  // whole characters, followed by the ellipsis.
  std::string chinese;
  for (int i = 0; i < 30; ++i) chinese += "磁";
  const std::pair<std::string, std::string> cases[] = {
      {"\n\n   查看  \t 磁盘\r\nrest", "查看 磁盘"},
      {chinese + "\n", std::string(chinese.substr(0, 72)) + "…"},
      {"  \n \r\n", ""},
      {"", ""},
      {"a\u3000b", "a b"},
  };
  for (const auto& [message, title] : cases) EXPECT_EQ(conversation_title_from_message(message), title) << message;
}

TEST(AgentPieces, BudgetDropsABigSelectionAndCutsTheRest) {
  AgentContext ctx;
  ctx.recon = std::string(20000, 'r');
  for (int i = 0; i < 80; ++i) ctx.lines.push_back("line " + std::to_string(i));
  ctx.selection = std::string(70000, 's');
  fit_context_budget(ctx);
  EXPECT_FALSE(ctx.selection);
  EXPECT_EQ(ctx.recon->size(), 8000u);
  ASSERT_EQ(ctx.lines.size(), 40u);
  EXPECT_EQ(ctx.lines.front(), "line 40");

  // 61,000 bytes together stay within the budget, so nothing is touched, not even a recon far
  // longer than the 8,000 it would be cut to.
  AgentContext small;
  small.recon = std::string(60000, 'r');
  small.selection = std::string(1000, 's');
  fit_context_budget(small);
  EXPECT_EQ(small.recon->size(), 60000u);
  EXPECT_EQ(small.selection->size(), 1000u);
}

TEST(AgentPieces, ContextBlocks) {
  AgentContext ctx;
  EXPECT_EQ(append_context_blocks(ctx), "");
  // A selection that is present but empty adds no heading.
  ctx.selection = "";
  EXPECT_EQ(append_context_blocks(ctx), "");
  ctx.connection = AgentConnection{"web", AssetKind::Winrm, "10.0.0.5:0", "C:\\Users"};
  ctx.lines = {"a", "b"};
  // The recon text ends in its own newline and the block adds another, which makes the blank line
  // before the selection's heading.
  ctx.recon = "$ hostname\nh\n";
  ctx.screen = "not printed";
  ctx.selection = "sel";
  EXPECT_EQ(append_context_blocks(ctx),
            "[会话上下文]\n- 连接：web（winrm）\n- 主机：10.0.0.5:0\n- 当前目录：C:\\Users\n"
            "[终端最近输出]\na\nb\n[环境侦察快照]\n$ hostname\nh\n\n[用户选中的文本]\nsel\n");
}

// The system message takes h[0], so tool result i sits at h[i + 1] and the newest four are h[4] to
// h[7].
TEST(AgentPieces, CompactionKeepsTheNewestFourToolResults) {
  std::vector<records::ChatMessage> h;
  const std::string long_text(200, 'x');
  h.push_back({"system", "s", {}, {}, {}});
  for (int i = 0; i < 7; ++i) h.push_back({"tool", i == 1 ? json("short") : json(long_text), {}, "c", {}});
  EXPECT_EQ(agent_compact_tool_results(h), 2u);  // 0 and 2 replaced, 1 is short, 3..6 kept
  EXPECT_EQ(h[1].content, prompts::kCompactedToolResult);
  EXPECT_EQ(h[2].content, "short");
  EXPECT_EQ(h[3].content, prompts::kCompactedToolResult);
  EXPECT_EQ(h[4].content, long_text);
  EXPECT_EQ(agent_compact_tool_results(h), 0u) << "already replaced results are not counted again";
}

}  // namespace
}  // namespace pelorix::ai
