// Stands in for the session_search tool until its handler is built; delete this file then.
#include "tools/handlers.h"

namespace brinvel {

ToolOutput tool_session_search(const json&, const ToolContext&) { return ToolOutput::error("session_search is not available yet"); }

}  // namespace brinvel
