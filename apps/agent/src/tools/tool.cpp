#include "tools/tool.h"

namespace brinvel {

ToolState::~ToolState() {
  // Each BackgroundProcess kills its tree when its last handle goes; reset in
  // start order.
  for (auto& p : processes) p.reset();
  for (auto& p : held) p.reset();
}

}  // namespace brinvel
