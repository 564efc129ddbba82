// Stands in for the process tool until its handler is built; delete this file then.
#include "tools/handlers.h"

namespace brinvel {

ToolOutput tool_process(const json&, const ToolContext&) { return ToolOutput::error("process is not available yet"); }

}  // namespace brinvel
