// Stands in for the todo_list tool until its handler is built; delete this file then.
#include "tools/handlers.h"

namespace brinvel {

ToolOutput tool_todo_list(const json&, const ToolContext&) { return ToolOutput::error("todo_list is not available yet"); }

}  // namespace brinvel
