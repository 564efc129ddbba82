// Stands in for the web_fetch tool until its handler is built; delete this file then.
#include "tools/handlers.h"

namespace brinvel {

ToolOutput tool_web_fetch(const json&, const ToolContext&) { return ToolOutput::error("web_fetch is not available yet"); }

}  // namespace brinvel
