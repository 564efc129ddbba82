// Stands in for the write_file tool until its handler is built; delete this file then.
#include "tools/handlers.h"

namespace brinvel {

ToolOutput tool_write_file(const json&, const ToolContext&) { return ToolOutput::error("write_file is not available yet"); }

}  // namespace brinvel
