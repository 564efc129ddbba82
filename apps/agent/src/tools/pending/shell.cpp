// Stands in for the shell tool until its handler is built; delete this file then.
#include "tools/handlers.h"

namespace brinvel {

ToolOutput tool_shell(const json&, const ToolContext&) { return ToolOutput::error("shell is not available yet"); }

}  // namespace brinvel
