// Stands in for the delegate tool until its handler is built; delete this file then.
#include "tools/handlers.h"

namespace brinvel {

ToolOutput tool_delegate(const json&, const ToolContext&) { return ToolOutput::error("delegate is not available yet"); }

}  // namespace brinvel
