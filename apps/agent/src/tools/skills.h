// The skill_manage, skill_view, session_search and delegate tools: thin layers
// over the home-folder store (store.h) and the subagent hook of the ToolContext.
// Their handlers are declared in tools/handlers.h.
#pragma once
#include <cstddef>

#include "tools/handlers.h"

namespace brinvel {

inline constexpr size_t SESSION_SEARCH_DEFAULT_LIMIT = 20;
inline constexpr size_t SESSION_SEARCH_MAX_LIMIT = 100;

}  // namespace brinvel
