// Stands in for the glob tool until its handler is built; delete this file then.
#include "tools/handlers.h"

namespace brinvel {

ToolOutput tool_glob(const json&, const ToolContext&) { return ToolOutput::error("glob is not available yet"); }

}  // namespace brinvel
