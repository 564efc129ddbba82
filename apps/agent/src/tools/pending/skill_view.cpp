// Stands in for the skill_view tool until its handler is built; delete this file then.
#include "tools/handlers.h"

namespace brinvel {

ToolOutput tool_skill_view(const json&, const ToolContext&) { return ToolOutput::error("skill_view is not available yet"); }

}  // namespace brinvel
