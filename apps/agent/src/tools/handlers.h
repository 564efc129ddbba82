// The handlers of the sixteen built-in tools, in registry order. Each lives in
// the source of its tool family.
#pragma once
#include "tools/tool.h"

namespace brinvel {

// Gives the tool handlers one shape: JSON input and a session context go in, and one ToolOutput
// comes back. The read, write, memory and patch handlers report failures in that output as error
// text for the model. The context is const, so the file handlers change the session's read record
// through the state it points to, holding that state's mutex while they do.
ToolOutput tool_read_file(const json& input, const ToolContext& ctx);
ToolOutput tool_write_file(const json& input, const ToolContext& ctx);
ToolOutput tool_edit_file(const json& input, const ToolContext& ctx);
ToolOutput tool_patch(const json& input, const ToolContext& ctx);
ToolOutput tool_glob(const json& input, const ToolContext& ctx);
ToolOutput tool_grep(const json& input, const ToolContext& ctx);
ToolOutput tool_shell(const json& input, const ToolContext& ctx);
ToolOutput tool_process(const json& input, const ToolContext& ctx);
ToolOutput tool_todo_list(const json& input, const ToolContext& ctx);
ToolOutput tool_web_search(const json& input, const ToolContext& ctx);
ToolOutput tool_web_fetch(const json& input, const ToolContext& ctx);
ToolOutput tool_memory(const json& input, const ToolContext& ctx);
ToolOutput tool_skill_manage(const json& input, const ToolContext& ctx);
ToolOutput tool_skill_view(const json& input, const ToolContext& ctx);
ToolOutput tool_session_search(const json& input, const ToolContext& ctx);
ToolOutput tool_delegate(const json& input, const ToolContext& ctx);

}  // namespace brinvel
