// The registry of built-in tools and the helpers that several tools share:
// schema layout, the JSON form of a tool, the middle cut of long outputs and
// the path rule of the file tools.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"

namespace brinvel {

// The sixteen built-in tools, in the order they are offered to the model.
std::vector<ToolDef> build_tool_registry();

// {"additionalProperties": false, "properties": ..., "required": [...], "type": "object"}
json object_schema(json properties, const std::vector<std::string>& required);

// The form sent with every model call: description, eager_input_streaming
// (always true), input_schema, name.
json tool_def_json(const ToolDef& def);

// The text unchanged when it has at most `limit` characters; otherwise two
// thirds of the limit from the head and one third from the tail around a
// marker counting the characters cut.
std::string truncate_middle(std::string_view text, size_t limit);
// truncate_middle's result from its parts: the head and tail kept and the
// number of characters cut between them.
std::string middle_cut_text(std::string_view head, size_t cut_chars, std::string_view tail);

// An absolute path text as it is; anything else joined to the session folder.
// Nothing is normalised, so ".." stays and the result may lie outside.
fs::path resolve_tool_path(const ToolContext& ctx, std::string_view path);
// The refusal for a built-in tool's input whose path field ("path",
// "save_to") holds a NUL byte; checked before the handler runs.
std::optional<std::string> path_input_refusal(const json& input);

}  // namespace brinvel
