// Stands in for the read_file tool until its handler is built; delete this file then.
#include "tools/handlers.h"

namespace brinvel {

ToolOutput tool_read_file(const json&, const ToolContext&) { return ToolOutput::error("read_file is not available yet"); }

}  // namespace brinvel
