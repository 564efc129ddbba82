// Stands in for the skill_manage tool until its handler is built; delete this file then.
#include "tools/handlers.h"

namespace brinvel {

ToolOutput tool_skill_manage(const json&, const ToolContext&) { return ToolOutput::error("skill_manage is not available yet"); }

}  // namespace brinvel
