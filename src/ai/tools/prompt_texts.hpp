// The fixed texts the assistant is given: the system prompt, the placeholder
// that replaces old tool results when the context runs full, and the
// description of every tool. They are instructions to the model, so they are
// kept together and word for word; a test pins their lengths.
#pragma once

#include <string_view>

namespace pelorix::ai::prompts {

extern const std::string_view kSystemPrompt;
extern const std::string_view kCompactedToolResult;

namespace tool {
extern const std::string_view kExecCommands;
extern const std::string_view kReadFile;
extern const std::string_view kWriteFile;
extern const std::string_view kListDir;
extern const std::string_view kSearchFiles;
extern const std::string_view kReadScreen;
extern const std::string_view kSendKeys;
extern const std::string_view kWaitFor;
extern const std::string_view kDockerPs;
extern const std::string_view kDockerLogs;
extern const std::string_view kDockerExec;
extern const std::string_view kDockerControl;
extern const std::string_view kDbListTables;
extern const std::string_view kDbDescribe;
extern const std::string_view kDbQuery;
extern const std::string_view kRedisScan;
extern const std::string_view kListAssets;
extern const std::string_view kAskUser;
extern const std::string_view kEditFile;
extern const std::string_view kTodoWrite;
extern const std::string_view kExitPlanMode;
}  // namespace tool

}  // namespace pelorix::ai::prompts
