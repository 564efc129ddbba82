#include "tools/tool.h"

#include "tools/registry.h"

namespace brinvel {

ToolState::~ToolState() {
  // Each BackgroundProcess kills its tree when its last handle goes; reset in
  // start order.
  for (auto& p : processes) p.reset();
  for (auto& p : held) p.reset();
}

// Here rather than beside the registry, so that code needing only paths
// (the file walker) does not link every tool.
fs::path resolve_tool_path(const ToolContext& ctx, std::string_view path) {
  fs::path p(path);
  if (p.is_absolute()) return p;
  // An empty text means the folder itself, not the folder with a trailing separator.
  if (path.empty()) return ctx.folder;
  return ctx.folder / p;
}

}  // namespace brinvel
