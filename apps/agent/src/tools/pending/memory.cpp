// Stands in for the memory tool until its handler is built; delete this file then.
#include "tools/handlers.h"

namespace brinvel {

ToolOutput tool_memory(const json&, const ToolContext&) { return ToolOutput::error("memory is not available yet"); }

}  // namespace brinvel
