// Stands in for the grep tool until its handler is built; delete this file then.
#include "tools/handlers.h"

namespace brinvel {

ToolOutput tool_grep(const json&, const ToolContext&) { return ToolOutput::error("grep is not available yet"); }

}  // namespace brinvel
