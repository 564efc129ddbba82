// Stands in for the patch tool until its handler is built; delete this file then.
#include "tools/handlers.h"

namespace brinvel {

ToolOutput tool_patch(const json&, const ToolContext&) { return ToolOutput::error("patch is not available yet"); }

}  // namespace brinvel
