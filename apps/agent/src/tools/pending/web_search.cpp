// Stands in for the web_search tool until its handler is built; delete this file then.
#include "tools/handlers.h"

namespace brinvel {

ToolOutput tool_web_search(const json&, const ToolContext&) { return ToolOutput::error("web_search is not available yet"); }

}  // namespace brinvel
