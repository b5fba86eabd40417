// The tool catalogue (tool_catalogue.hpp). Schemas are sorted maps, so they
// go out with their members in key order.
#include "ai/tool_catalogue.hpp"

#include "ai/prompt_texts.hpp"

namespace pelorix::ai {
namespace {

namespace text = prompts::tool;

json prop(std::string_view type) { return json{{"type", type}}; }

// The description travels inside the property's schema, so the model reads it beside the type.
json prop(std::string_view type, std::string_view description) {
  return json{{"type", type}, {"description", description}};
}

// Restricts a string to the listed values. This only tells the model what to send; nothing here
// checks the arguments of a call.
json string_enum(std::initializer_list<std::string_view> values) {
  // Starts as an explicit array, so that even an empty list would go out as [] and not as null.
  json e = json::array();
  for (auto v : values) e.push_back(v);
  return json{{"type", "string"}, {"enum", std::move(e)}};
}

json string_array() { return json{{"type", "array"}, {"items", prop("string")}}; }

// Wraps the properties as the schema of one argument object. For example, a single string "path"
// that is required gives
// {"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}. The required
// names are not compared with the properties, so a misspelt one would go out unnoticed.
json schema(json properties, std::initializer_list<std::string_view> required = {}) {
  json s{{"type", "object"}, {"properties", std::move(properties)}};
  // With no required names the member is left out altogether, as for read_screen, whose tab_id is
  // optional.
  if (required.size() > 0) {
    json r = json::array();
    for (auto k : required) r.push_back(k);
    s["required"] = std::move(r);
  }
  return s;
}

// Optional arguments are those missing from the second list: timeout and max_bytes here, for
// instance. A new required argument must be named in both places.
std::vector<ToolSpec> server_tool_definitions() {
  json commands = string_array();
  // string_array gives only the type and the items, so the description is added to this copy
  // before it goes into the schema.
  commands["description"] = "要执行的命令列表";
  return {
      tool_def_new("exec_commands", text::kExecCommands,
                   schema({{"commands", commands}, {"timeout", prop("number", "每条命令超时秒数，默认 60")}},
                          {"commands"})),
      tool_def_new("read_file", text::kReadFile, schema({{"path", prop("string")}, {"max_bytes", prop("number")}}, {"path"})),
      tool_def_new("write_file", text::kWriteFile,
                   schema({{"path", prop("string")}, {"content", prop("string")}}, {"path", "content"})),
      tool_def_new("list_dir", text::kListDir, schema({{"path", prop("string")}}, {"path"})),
      tool_def_new("search_files", text::kSearchFiles,
                   schema({{"path", prop("string")}, {"pattern", prop("string")}, {"by", string_enum({"name", "content"})}},
                          {"path", "pattern", "by"})),
      tool_def_new("read_screen", text::kReadScreen, schema({{"tab_id", prop("string")}})),
      tool_def_new("send_keys", text::kSendKeys, schema({{"keys", prop("string")}, {"enter", prop("boolean")}}, {"keys"})),
      tool_def_new("wait_for", text::kWaitFor,
                   schema({{"pattern", prop("string")}, {"timeout_ms", prop("number")}}, {"pattern", "timeout_ms"})),
  };
}

// docker_ps takes no arguments and passes json::object(), which keeps "properties" an empty
// object; a default-constructed json would be null.
std::vector<ToolSpec> docker_tool_definitions() {
  return {
      tool_def_new("docker_ps", text::kDockerPs, schema(json::object())),
      tool_def_new("docker_logs", text::kDockerLogs,
                   schema({{"container_id", prop("string")}, {"tail", prop("number")}, {"grep", prop("string")}},
                          {"container_id"})),
      tool_def_new("docker_exec", text::kDockerExec,
                   schema({{"container_id", prop("string")}, {"cmd", prop("string")}}, {"container_id", "cmd"})),
      tool_def_new("docker_control", text::kDockerControl,
                   schema({{"container_id", prop("string")}, {"action", string_enum({"start", "stop", "restart", "rm"})}},
                          {"container_id", "action"})),
  };
}

// Both schema arguments are optional, but db_describe insists on the table.
std::vector<ToolSpec> db_tool_definitions() {
  return {
      tool_def_new("db_list_tables", text::kDbListTables, schema({{"schema", prop("string")}})),
      tool_def_new("db_describe", text::kDbDescribe, schema({{"schema", prop("string")}, {"table", prop("string")}}, {"table"})),
      tool_def_new("db_query", text::kDbQuery, schema({{"sql", prop("string")}}, {"sql"})),
      tool_def_new("redis_scan", text::kRedisScan, schema({{"pattern", prop("string")}, {"count", prop("number")}})),
  };
}

std::vector<ToolSpec> meta_tool_definitions() {
  return {
      tool_def_new("list_assets", text::kListAssets, schema(json::object())),
      tool_def_new("ask_user", text::kAskUser,
                   schema({{"question", prop("string")}, {"options", string_array()}}, {"question"})),
  };
}

std::vector<ToolSpec> edit_tool_definitions() {
  json todo_item = schema({{"content", prop("string")}, {"status", string_enum({"pending", "in_progress", "completed"})}},
                          {"content", "status"});
  json todos{{"type", "array"}, {"description", "完整的任务清单"}, {"items", std::move(todo_item)}};
  return {
      tool_def_new("edit_file", text::kEditFile,
                   schema({{"path", prop("string", "目标文件路径")},
                           {"old_string", prop("string", "要被替换的原文，需包含足够上下文以保证在文件中唯一")},
                           {"new_string", prop("string", "替换后的新内容")},
                           {"replace_all", prop("boolean", "为 true 时替换全部匹配（默认 false，要求唯一匹配）")}},
                          {"path", "old_string", "new_string"})),
      tool_def_new("todo_write", text::kTodoWrite, schema({{"todos", std::move(todos)}}, {"todos"})),
      tool_def_new("exit_plan_mode", text::kExitPlanMode,
                   schema({{"plan", prop("string", "完整计划，包含目标、步骤、涉及文件与风险点")}}, {"plan"})),
  };
}

}  // namespace

// Copies both texts into strings the spec owns, so the views need to last only for this call.
ToolSpec tool_def_new(std::string_view name, std::string_view description, json parameters) {
  return ToolSpec{std::string(name), std::string(description), std::move(parameters)};
}

// Joins the groups into one list: 8, 4, 4, 2 and 3 tools make 21. Each name must also be a key of
// the table in tool_executor.cpp, since a call to a name not found there is answered with an error
// outcome.
std::vector<ToolSpec> tool_definitions() {
  std::vector<ToolSpec> out;
  // The groups are listed as function pointers, which works because they share one signature;
  // their order here is the order of the catalogue.
  for (auto group : {server_tool_definitions, docker_tool_definitions, db_tool_definitions, meta_tool_definitions,
                     edit_tool_definitions}) {
    // The vector returned by group() lives until the inner loop ends and is then dropped, so its
    // specs can be moved out instead of copying their schemas.
    for (auto& t : group()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace pelorix::ai
