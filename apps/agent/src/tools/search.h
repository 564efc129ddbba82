// The glob and grep tools (handlers declared in tools/handlers.h): list the
// files under a folder, or search their lines with a regular expression, over
// the shared file walker (tools/walker.h).
#pragma once
#include <cstddef>

#include "tools/handlers.h"

namespace brinvel {

inline constexpr size_t GLOB_MAX_PATHS = 200;
inline constexpr size_t GREP_MAX_LINES = 300;
inline constexpr size_t GREP_MAX_LINE_CHARS = 300;
inline constexpr size_t GREP_MAX_CONTEXT = 20;
// Larger files are skipped: a huge log or dump must not exhaust memory.
inline constexpr size_t GREP_MAX_FILE_BYTES = size_t{64} << 20;

}  // namespace brinvel
