// The assistant's fixed texts (prompt_texts.hpp).
#include "ai/tools/prompt_texts.hpp"

namespace pelorix::ai::prompts {

// Adjacent literals join into one text. Each line but the last ends in "\n", so a rule added at
// the end must give the present last one its line break, or the two run together.
const std::string_view kSystemPrompt =
    "你是 Pelorix 内置的运维助手，运行在用户的开发运维终端里。\n"
    "规则：\n"
    "1. 你执行的每条命令都会记录在右侧对话面板的工具卡片里，用户点开就能看到完整输出。命令不会写进用户的终端区域，所以不要以为「终端里能看到」——需要用户知道的事情，要在回答里说清楚。\n"
    "2. 工具返回带 exit_code 与 truncated 标记；若返回「连接已断开」，请立即停止排查并提示用户重新连接，不要重试，不要编造结果。\n"
    "3. 危险命令会被系统拦截：写操作和 sudo 需要用户确认；rm -rf / 等会被直接拒绝。\n"
    "4. 结论必须带依据：引用你实际执行过的命令与关键输出行。\n"
    "5. 中文回答。";

// Besides marking the gap, this tells the model how to get the lost output back: run the tool
// again.
const std::string_view kCompactedToolResult = "（这条工具结果的原文因上下文接近上限已压缩，需要时请重新执行该工具）";

namespace tool {
// The limit of 20 is plain text here, tied to no constant, so it has to be kept in step by hand.
const std::string_view kExecCommands =
    "在目标主机批量执行命令（最多 20 条）。命令与输出会完整记录在对话面板的工具卡片里，用户看得见，不要执行无意义的探查命令。";
const std::string_view kReadFile = "读取远端文件（自动截断并标记）。";
// The model is told to read even a path it believes is new, because a failed read is itself the
// wanted answer. A write refused for lack of a read wastes the whole generated content, hence the
// blunt wording.
const std::string_view kWriteFile =
    "写入远端文件（默认需用户确认；保存前自动备份）。**改一个已存在的文件前，必须先用 read_file 读过它**——先读后写门禁是硬性的，没读过会被直接拒绝，而这一次已经生成好的内容就作废了，只能重发。新建一个还不存在的文件时也先用 read_file 探一次：读不到正是你需要的信息。只改少数几行时优先用 edit_file，不要整份重写。";
const std::string_view kListDir = "列出目录内容（含大小/时间/权限）。";
const std::string_view kSearchFiles = "按文件名或内容搜索（find/grep 封装）。";
const std::string_view kReadScreen = "读取当前终端屏幕内容（接管模式）。";
const std::string_view kSendKeys = "向终端发送按键（接管模式）。特殊键用尖括号：<enter> <ctrl+c> <tab> <up>。";
const std::string_view kWaitFor = "等待终端输出匹配正则（带超时）。";
const std::string_view kDockerPs = "列出目标主机 Docker 容器（结构化）。";
const std::string_view kDockerLogs = "取容器日志（tail/grep）。";
const std::string_view kDockerExec = "在容器内执行命令。";
const std::string_view kDockerControl = "容器生命周期操作（start/stop/restart/rm，需确认）。";
const std::string_view kDbListTables = "列出当前数据库连接的表。";
const std::string_view kDbDescribe = "查看表结构（字段/索引）。";
const std::string_view kDbQuery = "执行只读 SQL（写语句会被拒绝）。";
const std::string_view kRedisScan = "Redis SCAN 浏览键。";
const std::string_view kListAssets = "列出用户所有资产（服务器/数据库/容器主机），用于跨主机编排。";
const std::string_view kAskUser = "向用户提问（可带选项）。信息不足时必须问，不要瞎猜。";
const std::string_view kEditFile =
    "对远端文本文件做精确替换：old_string 必须在文件里**恰好出现一次**，否则拒绝执行。改文件前必须先用 read_file 读过该文件。只适合改动局部；大范围重写用 write_file。";
// The stress on the full list matters because each call replaces the stored one: sending just the
// changed item of five would leave a list of one.
const std::string_view kTodoWrite =
    "维护本次任务的任务清单。每次传入**完整列表**（整份替换，不是增量），每项为 {content, status}，status 取 pending / in_progress / completed。";
const std::string_view kExitPlanMode =
    "提交完整方案并结束计划阶段，交给用户评审。计划模式下（只读调研后）用它交出方案；提交后不要再执行任何修改动作。";
}  // namespace tool

}  // namespace pelorix::ai::prompts
