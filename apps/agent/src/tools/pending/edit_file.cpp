// Stands in for the edit_file tool until its handler is built; delete this file then.
#include "tools/handlers.h"

namespace brinvel {

ToolOutput tool_edit_file(const json&, const ToolContext&) { return ToolOutput::error("edit_file is not available yet"); }

}  // namespace brinvel
