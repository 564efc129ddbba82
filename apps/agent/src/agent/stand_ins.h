// TEMPORARY local declarations of neighbours' interfaces until they land.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tools/tool.h"

namespace brinvel {
namespace fs = std::filesystem;
std::string build_system_prompt(const fs::path& home, const fs::path& folder, const std::string& model_name);
std::vector<ToolDef> build_tool_registry();
json tool_def_json(const ToolDef& def);
std::string truncate_middle(std::string_view text, size_t limit);
std::optional<std::string> validate_tool_input(const ToolDef& def, const json& input);
std::optional<std::string> todo_reminder(const std::vector<TodoItem>& todos);
Result<void> append_session(const fs::path& home, const std::string& id, const json& message);
Result<std::vector<json>> load_session(const fs::path& home, const std::string& id);
std::string new_session_id(const fs::path& home);
std::vector<std::string> message_text(const json& message);
ToolOutput mcp_call_tool(const McpToolTarget& target, const json& input);
}  // namespace brinvel
