// The check of a tool call's input against its tool's schema, run before the
// call is approved or handled. It knows only what the tool schemas use.
#pragma once
#include <optional>
#include <string>

#include "tools/tool.h"

namespace brinvel {

// None when the input passes; otherwise the one error text sent back to the
// model: "input must be a JSON object", "missing required field '{}'" or
// "field '{}' has the wrong type".
std::optional<std::string> validate_tool_input(const ToolDef& def, const json& input);

}  // namespace brinvel
